/*
 * Provides typed register access over feedback transactions: each read or write fills one
 * FeedbackFrame with the register count its type needs, 1 for 16-bit and 2 for 32-bit values, and
 * sends it with FeedbackTransaction. Reads copy the value out only when the transaction returns 0.
 * ConfigureAnalogInput packs four write frames into a single transaction.
 */
#include "device/registers.h"

#include "device/feedback.h"

namespace qdt {

// Indexed by range code; code 0 writes 9.9f.
const float kAnalogRangeValues[kAnalogRangeCodes] = {9.9f, 0.9f, 0.09f, 0.009f};

namespace {

int32_t WriteOne(int32_t handle, int32_t address, int32_t count, int32_t type, double value) {
    FeedbackFrame frame;
    InitWriteFrame(&frame, address, count, type, value);
    return FeedbackTransaction(handle, 1, &frame);
}

int32_t ReadOne(int32_t handle, int32_t address, int32_t count, int32_t type,
                FeedbackFrame* frame) {
    InitReadFrame(frame, address, count, type);
    return FeedbackTransaction(handle, 1, frame);
}

}  // namespace

int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value) {
    FeedbackFrame frame;
    const int32_t result = ReadOne(handle, address, 1, kFrameU16, &frame);
    // On failure, value keeps what it held before the call.
    if (result == 0) *value = frame.asU16[0];
    return result;
}

int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value) {
    FeedbackFrame frame;
    const int32_t result = ReadOne(handle, address, 2, kFrameU32, &frame);
    if (result == 0) *value = frame.asU32[0];
    return result;
}

int32_t ReadF32Register(int32_t handle, int32_t address, float* value) {
    FeedbackFrame frame;
    const int32_t result = ReadOne(handle, address, 2, kFrameF32, &frame);
    if (result == 0) *value = frame.asF32[0];
    return result;
}

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value) {
    return WriteOne(handle, address, 1, kFrameU16, value);
}

int32_t WriteU32(int32_t handle, int32_t address, uint32_t value) {
    return WriteOne(handle, address, 2, kFrameU32, value);
}

int32_t WriteF32(int32_t handle, int32_t address, float value) {
    return WriteOne(handle, address, 2, kFrameF32, value);
}

// The cast keeps the low 16 bits: 0x12345 is written as 0x2345.
int32_t WriteRegister2005(int32_t handle, int32_t value) {
    return WriteOne(handle, kChainSourceSelectRegister, 1, kFrameU16, static_cast<uint16_t>(value));
}

int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, const AnalogInputSetup& setup) {
    // Checked before any frame is built, so a bad code sends nothing and the table index stays in
    // range.
    if (setup.range < 0 || setup.range >= kAnalogRangeCodes) return kBadRangeCode;
    FeedbackFrame frames[4];
    // 32-bit registers sit at base + 2 × channel and 16-bit ones at base + channel: channel 14
    // gives 40028, 41514, 42028 and 41014.
    InitWriteFrame(&frames[0], kAinRangeBase + 2 * channel, 2, kFrameF32,
                   kAnalogRangeValues[setup.range]);
    InitWriteFrame(&frames[1], kAinResolutionBase + channel, 1, kFrameU16, setup.resolution);
    InitWriteFrame(&frames[2], kAinSettlingBase + 2 * channel, 2, kFrameF32,
                   static_cast<float>(setup.settling));
    InitWriteFrame(&frames[3], kAinNegativeChannelBase + channel, 1, kFrameU16,
                   setup.negativeChannel);
    return FeedbackTransaction(handle, 4, frames);
}

}  // namespace qdt
