// Check Calibration: reads the calibration record back from the device and
// judges every constant with the acceptance rule.
#include <cstdint>

#include "base/byte_order.h"
#include "base/text.h"
#include "calibration/cal_constants.h"
#include "calibration/test_functions.h"
#include "device/flash.h"
#include "run/catalogue.h"

namespace qdt {

int TestCheckCalibration(TestContext* context) {
    context->EL = kStatusPassed;
    const bool calibrationRun = (context->options & kOptionCalibrationRun) != 0;
    uint8_t record[kCalRecordSize] = {};
    const int32_t result =
        FlashRead(context->handle, kCalibrationKey, kCalibrationAddress, kCalRecordSize, record);
    if (result != 0) {
        // Nothing to judge: the record was not read.
        return ReportCommFailure(context, result);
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
