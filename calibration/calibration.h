// Calibration of a K5's analog inputs against the bench meter, and the checks
// of accuracy and noise made afterwards. One range's measurement is a RangeJob:
// MeasureRange fills its calibration results, MeasureAccuracy its accuracy
// results.
#pragma once

#include <cstdint>

#include "meter/meter.h"

namespace qdt {

constexpr int kRangePoints = 7;

struct RangeJob {
    // Calibration results.
    double pSlopeHS;
    double nSlopeHS;
    double centerHS;
    double offsetHS;
    double meterNoise;
    double pSlopeHR;
    double nSlopeHR;
    double centerHR;
    double offsetHR;
    // The measurement order.
    int32_t hasHR;         // take HR readings (Max edition)
    int32_t rangeIndex;    // 0..3, as GetCALPoint takes it
    int32_t meterSamples;  // meter readings per point, two reads of half as many
    int32_t samplesHS;     // device readings per point at resolution 8
    int32_t samplesHR;     // device readings per point at resolution 12
    int32_t setupC;        // settling of the input setups
    float pointVolts[kRangePoints];
    int32_t smallRange;  // 1 for the +-0.1 V and +-0.01 V ranges
    // Accuracy results: the largest error of the range's points, as a fraction of the span.
    float maxErrHS;
    float maxErrHR;
    // Where the meter found the jig source off its level (kRangeSourceNotAtLevel):
    // the level asked of it as it reaches the meter, and the meter's mean.
    double sourceAsked;
    double sourceRead;
};

// Result codes of MeasureRange and MeasureAccuracy (device library codes and
// the meter's read failures, kMeterReadTimeout, kMeterBadReply and
// kMeterPortFailed, are passed through).
constexpr int32_t kRangeMeterOutOfRange = 1;  // a calibration point read outside +-10 V
constexpr int32_t kRangeJobTooLarge = 6;      // more samples than the job may hold
// The meter did not read the level the jig source was asked for.
constexpr int32_t kRangeSourceNotAtLevel = 7;

constexpr int32_t kMaxMeterSamples = 32;
constexpr int32_t kMaxSamplesHS = 1024;
constexpr double kMeterLimitVolts = 10.0;

// Registers the measurements use.
constexpr int32_t kCalibratedVoltsBase = 0;  // + 2n, f32, calibrated volts of input n

// Input setups: resolution 8 for HS readings, 12 for HR readings.
constexpr int32_t kSetupHS = 8;
constexpr int32_t kSetupHR = 12;
constexpr int32_t kPointInput = 8;  // the jig source, against input 9
constexpr int32_t kPointNegative = 9;
constexpr int32_t kCenterInput = 2;  // grounded, against input 3
constexpr int32_t kCenterNegative = 3;
constexpr int32_t kChainSourceDirect = 1;   // the jig source straight on input 8
constexpr int32_t kChainSourceDivided = 0;  // through the jig's divider (small ranges)

// Pauses (ms).
constexpr int64_t kRangeSelectWaitMs = 200;
constexpr int64_t kMeterConfigWaitMs = 200;
constexpr int64_t kMeterSamplesWaitMs = 100;
constexpr int64_t kPointSettleWaitMs = 500;
constexpr int64_t kHRReadingWaitMs = 10;
constexpr int64_t kPointEndWaitMs = 100;

// The jig's divider between its source and input 8 on the small ranges
// (register 2005 low). Every range's points sit at the same fraction of its full
// scale through it: calibration 8.0 V of 10 V and 1.76 V / 22 = 0.08 V of 0.1 V,
// accuracy 7.51 V of 10 V and 0.16522 V / 22 = 7.51 mV of 10 mV.
constexpr double kJigDividerRatio = 22.0;

// The level the meter should read with the jig source asked for pointVolts:
// straight on input 8, or through the jig's divider on the small ranges.
double SourceLevelAtMeter(float pointVolts, int32_t smallRange);

// The plausibility check of a point: true when the meter's mean lies within
// 2 % of the expected level plus 1 % of the range's span of it. It is there to
// catch a source that is not at its level at all (a refused or lost level
// write, a stuck or dead source, the wrong sign, the wrong divider path), not
// to judge accuracy: the meter is the reference of every result. The tolerance
// is at least 10 times a range's accuracy limit (0.01 % of the span on the 10 V
// and 1 V ranges, 0.02 % and 0.1 % on the others: 100, 50 and 10 times), wide
// enough for a jig source and divider of a few tenths of a percent and an
// offset of some millivolts at the source, and still well inside the smallest
// nonzero level (0.249 V on the 1 V range: tolerance 0.026 V; 2.49 mV on the
// 0.01 V range: tolerance 0.26 mV), so a source stuck at 0 V fails every such
// point.
bool SourceAtLevel(double expected, double meterMean, double span);

// Measures one range for calibration: the meter at points 0 and 1 (the jig
// source at pointVolts[0] and [1], on input 8), the device's HS (and HR) means
// there and at the center (input 2). Returns 0, kRangeMeterOutOfRange,
// kRangeJobTooLarge, kRangeSourceNotAtLevel (sourceAsked and sourceRead set), a
// meter read failure, or the library code of a failed device read or write; on
// any failure the job's results are left as they were.
int32_t MeasureRange(Meter* meter, int32_t handle, RangeJob* job);

// Measures one range's accuracy: the device's calibrated reading of input 8
// against the meter at the seven points. Returns 0, kRangeJobTooLarge,
// kRangeSourceNotAtLevel (sourceAsked and sourceRead set), a meter read failure
// or the library code of a failed device read or write (maxErrHS and maxErrHR
// then hold the points done so far).
int32_t MeasureAccuracy(Meter* meter, int32_t handle, RangeJob* job);

// True for the meter's read failures that MeasureRange and MeasureAccuracy pass through.
bool IsMeterReadFailure(int32_t result);

// "Source not at level: asked V, meter read V" from the job's sourceAsked and
// sourceRead, into a 500-byte message.
void FormatSourceNotAtLevel(const RangeJob& job, char (&msg)[500]);

}  // namespace qdt
