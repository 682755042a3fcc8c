/*
 * Decodes one Modbus/TCP request ADU and answers it from a RegisterFile. ServeRegisterRequest
 * copies the request header into scratch, checks the MBAP length field against the bytes given,
 * dispatches on the function code to ReadHolding, WriteSingle, WriteMultiple or Feedback, and
 * counts the call in FunctionCounts. Each function body checks the PDU's shape and asks the
 * register file to check the range before touching any register, then writes only the reply body
 * that follows the function byte. A negative result becomes a one-byte Modbus exception, and a
 * positive one becomes a device-error exception carrying the code. The MBAP length is then
 * rewritten for the reply, and DeliverReply copies the finished ADU out when it fits.
 */
#include "sim/modbus_functions.h"

#include <cstring>

#include "base/byte_order.h"

namespace sim {

namespace {

// Index of the function byte in both the request and scratch; kAduHeaderBytes runs up to and
// including it.
constexpr size_t kFunctionOffset = 7;

// Function 3 and 16 limits (registers per request).
constexpr uint32_t kMaxReadHoldingCount = 125;
constexpr uint32_t kMaxWriteMultipleCount = 123;
// Feedback frame block: direction, address (2), register count.
constexpr size_t kFrameHeaderBytes = 4;
constexpr uint8_t kFrameRead = 0;
constexpr uint8_t kFrameWrite = 1;

// Function bodies: fill the reply PDU after the function byte (body) and set
// its length; return 0 or a failure for the exception reply.
int32_t ReadHolding(RegisterFile& registers, const uint8_t* pdu, size_t length,
                    const RequestContext& context, uint8_t* body, size_t* replyBytes) {
    // The PDU is exactly address (2 bytes) and count (2 bytes), big-endian. A count of 0 or above
    // 125 is refused before the register file is consulted.
    if (length != 4) return kResultIllegalValue;
    const uint32_t address = qdt::GetU16BE(pdu);
    const uint32_t count = qdt::GetU16BE(pdu + 2);
    if (count == 0 || count > kMaxReadHoldingCount) return kResultIllegalValue;
    const int32_t check = registers.CheckRead(address, count);
    if (check != 0) return check;
    // The byte count comes first, then the register values: count 3 gives body[0] = 6 and
    // *replyBytes = 7.
    body[0] = static_cast<uint8_t>(2 * count);
    const int32_t result = registers.Read(address, count, context, body + 1);
    if (result != 0) return result;
    *replyBytes = 1 + 2 * count;
    return 0;
}

int32_t WriteMultiple(RegisterFile& registers, const uint8_t* pdu, size_t length,
                      const RequestContext& context, uint8_t* body, size_t* replyBytes) {
    // The minimum shape is address, count and byte count, and the checks below tie them together:
    // a count of 2 needs byteCount 4 and a PDU length of 9.
    if (length < 5) return kResultIllegalValue;
    const uint32_t address = qdt::GetU16BE(pdu);
    const uint32_t count = qdt::GetU16BE(pdu + 2);
    const uint32_t byteCount = pdu[4];
    if (count == 0 || count > kMaxWriteMultipleCount || byteCount != 2 * count ||
        length != 5 + byteCount) {
        return kResultIllegalValue;
    }
    const int32_t check = registers.CheckWrite(address, count);
    if (check != 0) return check;
    const int32_t result = registers.Write(address, count, context, pdu + 5);
    if (result != 0) return result;
    std::memcpy(body, pdu, 4);  // address and count echoed
    *replyBytes = 4;
    return 0;
}

// Function 6: one register; the reply echoes the address and the value.
int32_t WriteSingle(RegisterFile& registers, const uint8_t* pdu, size_t length,
                    const RequestContext& context, uint8_t* body, size_t* replyBytes) {
    // The PDU is exactly address and value. CheckWrite runs on the single register before Write,
    // and the reply body is the request's four bytes.
    if (length != 4) return kResultIllegalValue;
    const uint32_t address = qdt::GetU16BE(pdu);
    const int32_t check = registers.CheckWrite(address, 1);
    if (check != 0) return check;
    const int32_t result = registers.Write(address, 1, context, pdu + 2);
    if (result != 0) return result;
    std::memcpy(body, pdu, 4);
    *replyBytes = 4;
    return 0;
}

// Each frame is a direction byte, a big-endian address at +1 and a count at +3; a write frame also
// carries 2*count value bytes, a read frame none. Example: a read of 2 at 0x0010 followed by a
// write of 1 is 4 + 4 + 2 = 10 bytes, giving frames 2 and readBytes 4.
int32_t Feedback(RegisterFile& registers, const uint8_t* pdu, size_t length,
                 const RequestContext& context, uint8_t* body, size_t* replyBytes,
                 uint32_t* frameCount) {
    // First the whole request's shape, then every frame's registers, then the
    // reply's size: a request refused here has changed nothing.
    size_t readBytes = 0;
    uint32_t frames = 0;
    for (size_t p = 0; p < length; ++frames) {
        if (length - p < kFrameHeaderBytes) return kResultIllegalValue;
        const uint8_t direction = pdu[p];
        const uint32_t count = pdu[p + 3];
        if ((direction != kFrameRead && direction != kFrameWrite) || count == 0) {
            return kResultIllegalValue;
        }
        p += kFrameHeaderBytes;
        if (direction == kFrameWrite) {
            // A write frame's values must fit in what is left of the PDU; otherwise the passes
            // below would read past it.
            if (length - p < 2 * count) return kResultIllegalValue;
            p += 2 * count;
        } else {
            readBytes += 2 * count;
        }
    }
    for (size_t p = 0; p < length;) {
        const uint32_t address = qdt::GetU16BE(pdu + p + 1);
        const uint32_t count = pdu[p + 3];
        const bool write = pdu[p] == kFrameWrite;
        const int32_t check =
            write ? registers.CheckWrite(address, count) : registers.CheckRead(address, count);
        if (check != 0) return check;
        p += kFrameHeaderBytes + (write ? 2 * count : 0);
    }
    // The reply carries the read values after the header, so their total must fit the largest ADU.
    // This check happens before any register changes.
    if (kAduHeaderBytes + readBytes > kMaxAduBytes) return kResultIllegalValue;
    *frameCount += frames;

    // Frames take effect in order; a device error stops the batch, the frames
    // before it staying done.
    uint8_t* out = body;
    for (size_t p = 0; p < length;) {
        const uint32_t address = qdt::GetU16BE(pdu + p + 1);
        const uint32_t count = pdu[p + 3];
        p += kFrameHeaderBytes;
        int32_t result = 0;
        // p has already been moved past the frame header, so the direction byte is looked up
        // behind it.
        if (pdu[p - kFrameHeaderBytes] == kFrameWrite) {
            result = registers.Write(address, count, context, pdu + p);
            p += 2 * count;
        } else {
            // Read values are packed back to back in frame order; write frames add nothing to the
            // reply.
            result = registers.Read(address, count, context, out);
            out += 2 * count;
        }
        if (result != 0) return result;
    }
    *replyBytes = readBytes;
    return 0;
}

}  // namespace

size_t ServeRegisterRequest(RegisterFile& registers, const uint8_t* request, size_t length,
                            const RequestContext& context, uint8_t* scratch,
                            FunctionCounts* counts) {
    const uint8_t function = request[kFunctionOffset];
    // The reply starts as a copy of the request's header up to and including the function byte;
    // only the function byte (on exception), the protocol id and the length are rewritten below.
    std::memcpy(scratch, request, kAduHeaderBytes);
    const uint8_t* pdu = request + kAduHeaderBytes;
    const size_t pduLength = length - kAduHeaderBytes;
    uint8_t* body = scratch + kAduHeaderBytes;
    size_t replyBytes = 0;  // after the function byte
    int32_t result = 0;
    // The MBAP length must count exactly the bytes after the prefix. A mismatch gives an
    // illegal-value exception, and no function counter is incremented.
    if (qdt::GetU16BE(request + kMbapLengthOffset) != length - kMbapPrefixBytes) {
        result = kResultIllegalValue;
    } else if (function == kFunctionReadHolding) {
        ++counts->readHolding;
        result = ReadHolding(registers, pdu, pduLength, context, body, &replyBytes);
    } else if (function == kFunctionWriteMultiple) {
        ++counts->writeMultiple;
        result = WriteMultiple(registers, pdu, pduLength, context, body, &replyBytes);
    } else if (function == kFunctionWriteSingle) {
        ++counts->writeSingle;
        result = WriteSingle(registers, pdu, pduLength, context, body, &replyBytes);
    } else if (function == kFunctionFeedback) {
        ++counts->feedback;
        result = Feedback(registers, pdu, pduLength, context, body, &replyBytes,
                          &counts->feedbackFrames);
    } else {
        ++counts->otherFunctions;
        // By convention here, a negative result carries a Modbus exception code and a positive one
        // a device error code from the register file.
        result = -static_cast<int32_t>(kExceptionIllegalFunction);
    }

    if (result != 0) {
        ++counts->exceptions;
        // The exception flag is set on the function byte: function 7 gives 0x87, as the tests
        // expect.
        scratch[kFunctionOffset] = static_cast<uint8_t>(function | kExceptionFlag);
        if (result < 0) {
            body[0] = static_cast<uint8_t>(-result);
            replyBytes = 1;
        } else {
            body[0] = kExceptionDeviceError;
            // For example, result 0x0102 gives the body bytes kExceptionDeviceError, 0x01, 0x02
            // and replyBytes 3.
            qdt::PutU16BE(body + 1, static_cast<uint16_t>(result));
            replyBytes = 3;
        }
    }
    const size_t total = kAduHeaderBytes + replyBytes;
    scratch[kMbapProtocolOffset] = 0;
    scratch[kMbapProtocolOffset + 1] = 0;
    // The length field covers everything after the prefix: the rest of the header plus the reply
    // body.
    qdt::PutU16BE(scratch + kMbapLengthOffset, static_cast<uint16_t>(total - kMbapPrefixBytes));
    return total;
}

AduAction DeliverReply(const uint8_t* scratch, size_t total, uint8_t* reply, size_t capacity,
                       size_t* replyLength) {
    // The length is reported even when the bytes are refused, so the caller can see how much room
    // was needed.
    if (replyLength != nullptr) *replyLength = total;
    if (reply == nullptr || total > capacity) return AduAction::kReplyTooLarge;
    std::memcpy(reply, scratch, total);
    return AduAction::kReply;
}

}  // namespace sim
