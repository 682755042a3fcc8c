/*
 * Starts a range for a calibration or accuracy run and checks each point's source level against
 * the meter. BeginRange validates the sample counts, takes the range code and span from
 * GetCALPoint, enables the analog inputs, picks the jig source's path and sets up the meter, with
 * a pause after each step. The RangeSetup it fills is what the later per-point calls read. For
 * each point, SetSourceLevel writes the jig level and waits, SetupPointInputs configures the
 * source and center inputs, and CheckSourceLevel compares the meter's mean with the expected
 * level.
 */
#include "calibration/range_setup.h"

#include <cmath>

#include "base/text.h"
#include "calibration/cal_constants.h"
#include "device/registers.h"
#include "platform/env.h"

namespace qdt {

int32_t BeginRange(Meter* meter, int32_t handle, const RangeJob& job, RangeSetup* setup) {
    Env* env = meter->platform->env;
    // The lower bounds also return kRangeJobTooLarge: fewer than 2 meter samples would give a half
    // of zero.
    if (job.meterSamples > kMaxMeterSamples || job.samplesHS > kMaxSamplesHS ||
        job.meterSamples < 2 || job.samplesHS < 1) {
        return kRangeJobTooLarge;
    }
    int32_t meterRange = 0;
    setup->rangeCode = 0;
    setup->span = 0.0;
    setup->smallRange = job.smallRange;
    GetCALPoint(env, job.rangeIndex, &meterRange, &setup->rangeCode, &setup->span);
    int32_t result = WriteU16(handle, kAnalogEnableRegister, 1);
    if (result == 0) {
        result = WriteRegister2005(handle,
                                   job.smallRange != 0 ? kChainSourceDivided : kChainSourceDirect);
    }
    // A refused write returns before any pause or meter change.
    if (result != 0) return result;
    Wait(env, kRangeSelectWaitMs, "range select settling");
    meter->Config(meterRange);
    Wait(env, kMeterConfigWaitMs, "meter config wait");
    // Odd counts drop one reading: meterSamples 7 gives half 3, so two reads take 6.
    setup->half = job.meterSamples / 2;
    meter->SetNumSamples(setup->half);
    Wait(env, kMeterSamplesWaitMs, "meter samples wait");
    return 0;
}

int32_t SetupPointInputs(int32_t handle, uint16_t rangeCode, int32_t first, int32_t setupC) {
    const int32_t result =
        ConfigureAnalogInput(handle, kPointInput, {rangeCode, first, kPointNegative, setupC});
    if (result != 0) return result;
    // The center input is configured only after the point input succeeds.
    return ConfigureAnalogInput(handle, kCenterInput, {rangeCode, first, kCenterNegative, setupC});
}

int32_t SetSourceLevel(Env* env, int32_t handle, float volts) {
    const int32_t result = WriteF32(handle, kJigSourceRegister, volts);
    if (result != 0) return result;
    Wait(env, kPointSettleWaitMs, "point settling");
    return 0;
}

double SourceLevelAtMeter(float pointVolts, int32_t smallRange) {
    const double volts = pointVolts;
    // For example, 1.76 V on a small range is expected at the meter as 0.08 V.
    return smallRange != 0 ? volts / kJigDividerRatio : volts;
}

bool SourceAtLevel(double expected, double meterMean, double span) {
    constexpr double kLevelFraction = 0.02;
    constexpr double kSpanFraction = 0.01;
    // For example, an expected 8.0 V with a span of 20 V gives 0.16 + 0.2 = 0.36 V.
    const double tolerance = kLevelFraction * std::fabs(expected) + kSpanFraction * span;
    return std::fabs(meterMean - expected) <= tolerance;
}

int32_t CheckSourceLevel(const RangeSetup& setup, float pointVolts, double meterMean,
                         RangeJob* job) {
    const double expected = SourceLevelAtMeter(pointVolts, setup.smallRange);
    if (SourceAtLevel(expected, meterMean, setup.span)) return 0;
    // These are set only on failure, so a passing point leaves the earlier values in place.
    job->sourceAsked = expected;
    job->sourceRead = meterMean;
    return kRangeSourceNotAtLevel;
}

void FormatSourceNotAtLevel(const RangeJob& job, char (&msg)[500]) {
    Format500(msg, "Source not at level: asked %.6g V, meter read %.6g V", job.sourceAsked,
              job.sourceRead);
}

}  // namespace qdt
