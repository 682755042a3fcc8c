// The steps a range's calibration and its accuracy check share: the range set
// up on the device, the jig and the meter, and the input setups of a point.
#pragma once

#include <cstdint>

#include "calibration/calibration.h"
#include "meter/meter.h"

namespace qdt {

struct RangeSetup {
    uint16_t rangeCode;  // the inputs' range setting
    double span;         // the range's span in volts
    int32_t half;        // meter readings per read: half the job's meterSamples
    int32_t smallRange;  // the jig source through its divider
};

// Refuses a job with more samples than it may hold (kRangeJobTooLarge), then
// starts its range: the range-start register, the jig source's path, the
// meter's range and readings per read, each with its pause. Returns 0,
// kRangeJobTooLarge or the library code of a refused register write.
int32_t BeginRange(Meter* meter, int32_t handle, const RangeJob& job, RangeSetup* setup);

// Asks the jig source for a point's level and waits for it to settle. 0, or the
// library code of the refused write.
int32_t SetSourceLevel(Env* env, int32_t handle, float volts);

// The point's plausibility check on the meter's mean (see SourceAtLevel):
// 0, or kRangeSourceNotAtLevel with the job's sourceAsked and sourceRead set.
int32_t CheckSourceLevel(const RangeSetup& setup, float pointVolts, double meterMean,
                         RangeJob* job);

// The two inputs of a point: the source (8 against 9) and the center (2 against 3).
// 0, or the library code of the first setup that failed.
int32_t SetupPointInputs(int32_t handle, uint16_t rangeCode, int32_t first, int32_t setupC);

}  // namespace qdt
