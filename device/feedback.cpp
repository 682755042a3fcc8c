/*
 * Builds one function-76 request from a batch of frames, exchanges it through the device library,
 * and fills the read frames from the reply. A caller prepares each frame with InitReadFrame or
 * InitWriteFrame, which zero its data and point its three views at that data, then passes the
 * array to FeedbackTransaction. That call first validates and sizes the whole batch. It then
 * writes each frame's four-byte block, plus data for writes, after the header, and sends the
 * packet. On success it walks the frames again in the same order, taking each read's bytes from
 * the reply. Values travel big-endian; byte frames are copied as stored.
 */
#include "device/feedback.h"

#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "dravlekm/QDM.h"
#include "dravlekm/mbap.h"

namespace qdt {

static_assert(kFeedbackHeaderSize == qdm::kMinAduSize,
              "the header is the MBAP header and function");
// QDM_MBFBComm receives this stack packet and leaves the reply in it, so its size must match the
// library's buffer.
static_assert(kFeedbackPacketSize == QDM_MBFB_PACKET_SIZE, "the packet is the library's buffer");

namespace {

// Values from 2^32 up do not fit a u32 and are framed as all ones.
constexpr double kTwoTo32 = 4294967296.0;

// Truncates toward zero and keeps the low 32 bits; NaN gives 0.
int32_t TruncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    double t = std::trunc(value);
    // The ±9.2e18 bound keeps the value inside int64, so the cast is defined; the uint32 cast then
    // keeps the low 32 bits. For example, 70000.7 becomes 70000, and -2.9 becomes -2, then
    // 0xFFFFFFFE.
    if (t >= -9.2e18 && t <= 9.2e18) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(t)));
    }
    return 0;
}

// A u32 write frame's value as the wire carries it: from 2^32 up, at -1 and
// below, and NaN give all ones; values between -1 and 0 give 0. (Values read
// back from the device convert by base/numbers.h, which holds NaN at 0.)
uint32_t FrameU32(double value) {
    // Examples: 4294967295.0 passes on and casts to 0xFFFFFFFF. 4294967296.0 and -1.0 are caught
    // here. -0.5 falls through to the next line and gives 0.
    if (std::isnan(value) || value >= kTwoTo32 || value <= -1.0) return 0xFFFFFFFFu;
    if (value < 0.0) return 0;
    return static_cast<uint32_t>(value);
}

// Each frame of a batch is checked before anything is sent. The views must be set, because reads
// and writes both go through them.
bool FrameValid(const FeedbackFrame& frame) {
    if (frame.direction != kFrameRead && frame.direction != kFrameWrite) return false;
    if (frame.type < kFrameBytes || frame.type > kFrameF32) return false;
    if (frame.count < 1 || frame.count > kMaxFrameRegisters) return false;
    // U32 and F32 values take two registers each, so an odd count would leave half a value.
    if ((frame.type == kFrameU32 || frame.type == kFrameF32) && frame.count % 2 != 0) {
        return false;
    }
    return frame.asU16 != nullptr && frame.asU32 != nullptr && frame.asF32 != nullptr;
}

}  // namespace

void SetFrameViews(FeedbackFrame* frame) {
    frame->asU16 = reinterpret_cast<uint16_t*>(frame->data);
    frame->asU32 = reinterpret_cast<uint32_t*>(frame->data);
    frame->asF32 = reinterpret_cast<float*>(frame->data);
}

void InitReadFrame(FeedbackFrame* frame, int32_t address, int32_t count, int32_t type) {
    frame->direction = kFrameRead;
    frame->address = address;
    frame->count = count;
    frame->type = type;
    // Zeroed data means a read frame holds zeros until a successful exchange fills it, and a write
    // frame's values after the first go out as zeros.
    std::memset(frame->data, 0, sizeof frame->data);
    SetFrameViews(frame);
}

void InitWriteFrame(FeedbackFrame* frame, int32_t address, int32_t count, int32_t type,
                    double value) {
    frame->direction = kFrameWrite;
    frame->address = address;
    frame->count = count;
    frame->type = type;
    std::memset(frame->data, 0, sizeof frame->data);
    SetFrameViews(frame);
    switch (type) {
        case kFrameBytes:
            // Only the low 8 bits of the truncated value are kept: 0x1AB stores 0xAB, and the
            // second byte stays 0 from the memset.
            frame->data[0] = static_cast<uint8_t>(TruncateToInt32(value));
            break;
        case kFrameU16:
            frame->asU16[0] = static_cast<uint16_t>(TruncateToInt32(value));
            break;
        case kFrameU32:
            frame->asU32[0] = FrameU32(value);
            break;
        case kFrameF32:
            // Narrowed to float with no range check.
            frame->asF32[0] = static_cast<float>(value);
            break;
        default:
            break;
    }
}

int32_t FeedbackTransaction(int32_t handle, int32_t frameCount, FeedbackFrame* frames) {
    // Check the whole batch before anything is sent.
    size_t requestLength = kFeedbackHeaderSize;
    size_t replyLength = kFeedbackHeaderSize;
    // The request counts every block header plus write data; the reply counts only read data after
    // the header. Example: one two-register U32 read gives a request of 8 + 4 = 12 bytes and a
    // reply of 8 + 4 = 12.
    for (int32_t i = 0; i < frameCount; ++i) {
        const FeedbackFrame& frame = frames[i];
        if (!FrameValid(frame)) return kFeedbackBadFrame;
        size_t dataBytes = 2 * static_cast<size_t>(frame.count);
        requestLength += kFrameBlockHeaderSize;
        if (frame.direction == kFrameWrite) {
            requestLength += dataBytes;
        } else {
            replyLength += dataBytes;
        }
    }
    // Both limits are checked before the packet is built, so a refused batch sends nothing and
    // changes no frame.
    if (requestLength > kFeedbackPacketSize) return kFeedbackRequestTooLong;
    if (replyLength > kFeedbackPacketSize) return kFeedbackReplyTooLong;

    // The frames go after the header, which is written last, once the length
    // is known; the library numbers the request as it sends it.
    uint8_t packet[kFeedbackPacketSize];
    std::memset(packet, 0, sizeof packet);
    size_t p = kFeedbackHeaderSize;
    for (int32_t i = 0; i < frameCount; ++i) {
        const FeedbackFrame& frame = frames[i];
        const bool write = frame.direction == kFrameWrite;
        // Block layout: a direction byte (1 write, 0 read), a big-endian 16-bit address and a
        // count byte; FrameValid has already held the count to 255.
        packet[p] = write ? 1 : 0;
        PutU16BE(packet + p + 1, static_cast<uint16_t>(frame.address));
        packet[p + 3] = static_cast<uint8_t>(frame.count);
        p += kFrameBlockHeaderSize;
        if (!write) continue;
        switch (frame.type) {
            case kFrameBytes:
                // Byte frames go out in storage order, two bytes per register, with no swapping.
                std::memcpy(packet + p, frame.data, 2 * static_cast<size_t>(frame.count));
                break;
            case kFrameU16:
                for (int32_t j = 0; j < frame.count; ++j)
                    PutU16BE(packet + p + 2 * j, frame.asU16[j]);
                break;
            case kFrameU32:
                // Each u32 covers two registers, hence count / 2 values of four bytes each.
                for (int32_t j = 0; j < frame.count / 2; ++j)
                    PutU32BE(packet + p + 4 * j, frame.asU32[j]);
                break;
            case kFrameF32:
                for (int32_t j = 0; j < frame.count / 2; ++j) {
                    PutU32BE(packet + p + 4 * j, FloatBits(frame.asF32[j]));
                }
                break;
        }
        p += 2 * static_cast<size_t>(frame.count);
    }
    // The header goes in last because the MBAP length depends on p, the end of the last block.
    qdm::PutAduHeader(packet, p, 0, kFeedbackFunction);

    int32_t errorAddress = 0;
    // On success, packet holds the reply, which is read below.
    int32_t result = QDM_MBFBComm(handle, 0, packet, &errorAddress);
    if (result != 0) return result;

    // The reply must carry every byte the reads expect before any frame is
    // filled (the library never leaves more than the packet holds).
    if (qdm::AduLength(packet) < replyLength) return kFeedbackShortReply;

    size_t r = kFeedbackHeaderSize;
    for (int32_t i = 0; i < frameCount; ++i) {
        FeedbackFrame& frame = frames[i];
        if (frame.direction == kFrameWrite) continue;
        switch (frame.type) {
            case kFrameBytes:
                std::memcpy(frame.data, packet + r, 2 * static_cast<size_t>(frame.count));
                break;
            case kFrameU16:
                for (int32_t j = 0; j < frame.count; ++j)
                    frame.asU16[j] = GetU16BE(packet + r + 2 * j);
                break;
            case kFrameU32:
            case kFrameF32:
                // U32 and F32 reads share this branch. The raw 32-bit pattern is stored through
                // asU32, which shares storage with asF32, so an F32 reads back as the float with
                // those bits. j counts registers, so the byte offset is 2 * j.
                for (int32_t j = 0; j < frame.count; j += 2) {
                    frame.asU32[j / 2] = GetU32BE(packet + r + 2 * j);
                }
                break;
        }
        // r advances only for reads, matching how replyLength was summed.
        r += 2 * static_cast<size_t>(frame.count);
    }
    return 0;
}

}  // namespace qdt
