// One Modbus feedback exchange (function 76): a batch of register reads and
// writes packed into one packet, sent through the device library, and the
// reply unpacked into the read frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdt {

enum FrameDirection : int32_t {
    kFrameRead = 1,
    kFrameWrite = 2,
};

enum FrameValueType : int32_t {
    kFrameBytes = 0,
    kFrameU16 = 1,
    kFrameU32 = 2,
    kFrameF32 = 3,
};

constexpr size_t kFeedbackPacketSize = 1536;
constexpr size_t kFrameDataSize = 2048;
constexpr uint8_t kFeedbackFunction = 76;
// The MBAP header and the function byte come before the first block.
constexpr size_t kFeedbackHeaderSize = 8;
constexpr size_t kFrameBlockHeaderSize = 4;
constexpr int32_t kMaxFrameRegisters = 255;

// Own result codes (library codes are passed through unchanged).
constexpr int32_t kFeedbackRequestTooLong = 20;  // the request would not fit the packet
constexpr int32_t kFeedbackReplyTooLong = 21;    // the reads would not fit the reply packet
constexpr int32_t kFeedbackBadFrame = 22;        // unknown direction or type, count outside 1..255
constexpr int32_t kFeedbackShortReply = 23;      // the reply holds fewer bytes than the reads need

struct FeedbackFrame {
    int32_t direction = 0;
    int32_t address = 0;
    int32_t count = 0;
    int32_t type = 0;
    alignas(8) uint8_t data[kFrameDataSize];
    // Views of data; all three refer to the same storage once initialised.
    uint16_t* asU16 = nullptr;
    uint32_t* asU32 = nullptr;
    float* asF32 = nullptr;
};

// Points all three views of the frame at its own data.
void SetFrameViews(FeedbackFrame* frame);

// Prepares a read frame of count registers at address.
void InitReadFrame(FeedbackFrame* frame, int32_t address, int32_t count, int32_t type);

// Prepares a write frame and stores value as its first value, converted by type.
void InitWriteFrame(FeedbackFrame* frame, int32_t address, int32_t count, int32_t type,
                    double value);

// Exchanges the frames with the device in one packet. Returns 0, the library's
// code unchanged, or an own code for a batch that cannot be sent; on any error
// no frame is changed.
int32_t FeedbackTransaction(int32_t handle, int32_t frameCount, FeedbackFrame* frames);

}  // namespace qdt
