// Check Calibration: reads the calibration record back from the device and
// judges every constant with the acceptance rule.
#include <cstdint>

#include "bench/cal_constants.h"
#include "device/byte_order.h"
#include "device/flash.h"
#include "sequencer/catalogue.h"
#include "sequencer/test_functions.h"
#include "sequencer/text.h"

namespace qdt {

int TestCheckCalibration(TestContext* context) {
    context->EL = kStatusPassed;
    const bool calibrationRun = (context->options & kOptionCalibrationRun) != 0;
    uint8_t record[kCalRecordSize] = {};
    const int32_t result =
        FlashRead(context->handle, kCalibrationKey, kCalibrationAddress, kCalRecordSize, record);
    if (result != 0) {
        // Nothing to judge: the record was not read.
        context->EL = kStatusFatal;
        Format500(context->Msg, "Comm Error: (%i)", result);
        return 1;
    }
    if (record[0] == kErasedByte) {
        CopyText(context->Msg, "Calibration Blank");
        if (!calibrationRun) context->EL = kStatusError;
        return 0;
    }
    for (int i = 0; i < kCalConstantCount; ++i) {
        const float value = GetF32BE(record + kCalWordSize * i);
        if (!CalConstantAccepted(i, value, context->isMax)) {
            context->EL = calibrationRun ? kStatusPassed : kStatusFatal;
            Format500(context->Msg, "Cal Failed: %s %.03e", kCalConstants[i].name,
                      static_cast<double>(value));
            return 1;
        }
    }
    CopyText(context->Msg, "Calibration Good");
    return 0;
}

}  // namespace qdt
