/*
 * Holds the helpers shared by the K5 device tests. These are a fatal comm-error report, a
 * saturating double-to-uint32 conversion, and single-register reads. Each read fills one feedback
 * frame, runs it through FeedbackTransaction, and copies the value out only when the transaction
 * returns 0.
 */
#include "tests/device_tests_common.h"

#include <cmath>

#include "device/feedback.h"
#include "sequencer/text.h"

namespace qdt {

namespace {
// 2^32 is the first value that no longer fits in uint32_t, and casting a double that is out of
// range to an unsigned integer is undefined behaviour.
constexpr double kTwoTo32 = 4294967296.0;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
}  // namespace

int ReportCommFailure(TestContext* context, int32_t code) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, "Comm Error: ");
    AppendFormat(context->Msg, sizeof context->Msg, "(%i)", code);
    return 1;
}

uint32_t TruncateToU32(double value) {
    if (std::isnan(value) || value < 0.0) return 0;
    // For example, 4294967296.0 gives 0xFFFFFFFF, while 4294967295.9 truncates to 4294967295.
    if (value >= kTwoTo32) return kAllOnes;
    return static_cast<uint32_t>(value);
}

namespace {

// Callers pass a count of 1 for a U16 value and 2 for U32 and F32 values.
int32_t ReadOne(int32_t handle, int32_t address, int32_t count, int32_t type,
                FeedbackFrame* frame) {
    InitReadFrame(frame, address, count, type);
    return FeedbackTransaction(handle, 1, frame);
}

}  // namespace

int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value) {
    FeedbackFrame frame;
    const int32_t result = ReadOne(handle, address, 1, kFrameU16, &frame);
    // On any nonzero result, *value is left untouched.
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

}  // namespace qdt
