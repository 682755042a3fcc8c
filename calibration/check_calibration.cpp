// Check Calibration: reads the calibration record back from the device and
// judges every constant with the acceptance rule.
#include <cstdint>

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
    int index = 0;
    float value = 0.0f;
    const CalRecordVerdict verdict = JudgeCalRecord(record, context->isMax, &index, &value);
    if (verdict == kCalRecordGood) {
        CopyText(context->Msg, "Calibration Good");
        return 0;
    }
    // The calibration station only notes it: it calibrates the unit later.
    context->EL = calibrationRun ? kStatusPassed : kStatusFatal;
    if (verdict == kCalRecordIncomplete) {
        Format500(context->Msg, "Calibration Incomplete: word %i erased", index);
    } else {
        Format500(context->Msg, "Cal Failed: %s %.03e", kCalConstants[index].name,
                  static_cast<double>(value));
    }
    return 1;
}

}  // namespace qdt
