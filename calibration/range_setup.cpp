#include "calibration/range_setup.h"

#include "calibration/cal_constants.h"
#include "device/registers.h"
#include "platform/env.h"

namespace qdt {

int32_t BeginRange(Meter* meter, int32_t handle, const RangeJob& job, RangeSetup* setup) {
    if (job.meterSamples > kMaxMeterSamples || job.samplesHS > kMaxSamplesHS ||
        job.meterSamples < 2 || job.samplesHS < 1) {
        return kRangeJobTooLarge;
    }
    WriteU16(handle, kAnalogEnableRegister, 1);
    int32_t meterRange = 0;
    setup->rangeCode = 0;
    setup->span = 0.0;
    GetCALPoint(job.rangeIndex, &meterRange, &setup->rangeCode, &setup->span);
    WriteRegister2005(handle, job.smallRange != 0 ? kChainSourceDivided : kChainSourceDirect);
    Wait(kRangeSelectWaitMs, "range select settling");
    meter->Config(meterRange);
    Wait(kMeterConfigWaitMs, "meter config wait");
    setup->half = job.meterSamples / 2;
    meter->SetNumSamples(setup->half);
    Wait(kMeterSamplesWaitMs, "meter samples wait");
    return 0;
}

void SetupPointInputs(int32_t handle, uint16_t rangeCode, int32_t first, int32_t setupC) {
    ConfigureAnalogInput(handle, kPointInput, {rangeCode, first, kPointNegative, setupC});
    ConfigureAnalogInput(handle, kCenterInput, {rangeCode, first, kCenterNegative, setupC});
}

}  // namespace qdt
