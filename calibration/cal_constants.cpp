#include "calibration/cal_constants.h"

#include <cmath>
#include <cstdlib>

#include "base/byte_order.h"
#include "platform/console.h"

namespace qdt {

const CalConstant kCalConstants[kCalConstantCount] = {
    {"HS 10.0V PSlope", 0.00031580578, 0.05},
    {"HS 10.0V NSlope", -0.0003158058, 0.05},
    {"HS 10.0V Center", 33523.0, 0.05},
    {"HS 10.0V Offset", -10.586956522, 0.05},
    {"HS 1.00V PSlope", 3.1580578e-05, 0.05},
    {"HS 1.00V NSlope", -3.15806e-05, 0.05},
    {"HS 1.00V Center", 33523.0, 0.05},
    {"HS 1.00V Offset", -1.0586956522, 0.05},
    {"HS 0.10V PSlope", 3.158058e-06, 0.05},
    {"HS 0.10V NSlope", -3.1581e-06, 0.05},
    {"HS 0.10V Center", 33523.0, 0.05},
    {"HS 0.10V Offset", -0.1058695652, 0.05},
    {"HS 0.01V PSlope", 3.15806e-07, 0.05},
    {"HS 0.01V NSlope", -3.158e-07, 0.05},
    {"HS 0.01V Center", 33523.0, 0.05},
    {"HS 0.01V Offset", -0.0105869565, 0.05},
    {"HR 10.0V PSlope", 0.00031580578, 0.5},
    {"HR 10.0V NSlope", -0.0003158058, 0.5},
    {"HR 10.0V Center", 33523.0, 0.5},
    {"HR 10.0V Offset", -10.586956522, 0.5},
    {"HR 1.00V PSlope", 3.1580578e-05, 0.5},
    {"HR 1.00V NSlope", -3.15806e-05, 0.5},
    {"HR 1.00V Center", 33523.0, 0.5},
    {"HR 1.00V Offset", -1.0586956522, 0.5},
    {"HR 0.10V PSlope", 3.158058e-06, 0.5},
    {"HR 0.10V NSlope", -3.1581e-06, 0.5},
    {"HR 0.10V Center", 33523.0, 0.5},
    {"HR 0.10V Offset", -0.1058695652, 0.5},
    {"HR 0.01V PSlope", 3.15806e-07, 0.5},
    {"HR 0.01V NSlope", -3.158e-07, 0.5},
    {"HR 0.01V Center", 33523.0, 0.5},
    {"HR 0.01V Offset", -0.0105869565, 0.5},
    {"DAC0 Slope", 13200.0, 0.05},
    {"DAC0 Offset", 100.0, 2.0},
    {"DAC1 Slope", 13200.0, 0.05},
    {"DAC1 Offset", 100.0, 2.0},
    {"Temp Slope", -92.6, 0.01},
    {"Temp Offset", 467.6, 0.01},
    {"IS 10uA", 1e-05, 0.05},
    {"IS 200uA", 0.0002, 0.05},
    {"I Bias", 1.5e-08, 3.0},
};

namespace {

struct CalPoint {
    int32_t meterRange;
    uint16_t rangeCode;
    double span;
};

const CalPoint kCalPoints[kCalRangeCount] = {
    {0, 0, 20.6},
    {1, 1, 2.06},
    {2, 2, 0.206},
    {3, 3, 0.0206},
};

}  // namespace

bool CalConstantAccepted(int index, float value, bool isMax) {
    if (index < 0 || index >= kCalConstantCount) return false;
    if (!isMax && index >= kCalHRFirst && index <= kCalHRLast) return true;
    const double v = value;
    // A word that is not a number compares false with everything: refuse it here.
    if (std::isnan(v)) return false;
    const CalConstant& c = kCalConstants[index];
    const bool offsetOnly = index == kCalDac0Offset || index == kCalDac1Offset;
    const double deviation = offsetOnly ? std::fabs(v) / std::fabs(c.nominal)
                                        : std::fabs(v - c.nominal) / std::fabs(c.nominal);
    return deviation <= c.tolerance;
}

bool CalConstantWritable(int index, float value, bool isMax) {
    if (index < 0 || index >= kCalConstantCount) return false;
    // Calibrate leaves a non-Max unit's HR words zero: anything else there
    // (not judged against a tolerance) was not written by a calibration.
    if (!isMax && index >= kCalHRFirst && index <= kCalHRLast) return value == 0.0f;
    if (!CalConstantAccepted(index, value, isMax)) return false;
    // Calibrate writes the temperature constants as the nominal values
    // themselves; the tolerance around them admits values it never writes.
    if (index == kCalTempSlope || index == kCalTempOffset) {
        return value == static_cast<float>(kCalConstants[index].nominal);
    }
    // Every other constant a calibration computes: its tolerance band is the
    // range it can write. (Slopes and currents keep their sign within it,
    // centers lie well inside the 16-bit count scale, the DAC offsets may
    // take either sign.)
    return true;
}

CalRecordVerdict JudgeCalRecord(const uint8_t (&record)[kCalRecordSize], bool isMax, int* index,
                                float* value) {
    // The record is written from its first byte to its last (constants, then
    // zero words), so a cut write leaves erased words at its end; no whole
    // record holds one (an all-ones word is not a number).
    constexpr uint32_t kErasedWord = 0xFFFFFFFF;
    for (int i = 0; i < kCalRecordWords; ++i) {
        if (GetU32BE(record + kCalWordSize * i) == kErasedWord) {
            *index = i;
            return kCalRecordIncomplete;
        }
    }
    for (int i = 0; i < kCalConstantCount; ++i) {
        const float v = GetF32BE(record + kCalWordSize * i);
        if (!CalConstantWritable(i, v, isMax)) {
            *index = i;
            *value = v;
            return kCalRecordFailed;
        }
    }
    return kCalRecordGood;
}

int32_t GetCALPoint(Env* env, int32_t rangeIndex, int32_t* meterRange, uint16_t* rangeCode,
                    double* span) {
    if (rangeIndex < 0 || rangeIndex >= kCalRangeCount) {
        Print(env, "From GetCALPoint: invalid range");
        std::exit(1);
    }
    const CalPoint& p = kCalPoints[rangeIndex];
    *meterRange = p.meterRange;
    *rangeCode = p.rangeCode;
    *span = p.span;
    return 0;
}

}  // namespace qdt
