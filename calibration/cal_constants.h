// The 41 calibration constants of a K5: their table (name, nominal value,
// tolerance), the acceptance rule, the range lookup, the layout of the flash
// record that holds them. The results of a run are in its record (run/run_record.h).
#pragma once

#include <cstdint>

#include "platform/env.h"
#include "run/run_record.h"

namespace qdt {

constexpr int kCalNameSize = 200;

struct CalConstant {
    char name[kCalNameSize];
    double nominal;
    double tolerance;  // largest accepted relative deviation
};

// In table order, which is also the order of the record's words and of calResults.
extern const CalConstant kCalConstants[kCalConstantCount];

// Table indexes.
constexpr int kCalHSFirst = 0;   // HS: PSlope, NSlope, Center, Offset per range
constexpr int kCalHRFirst = 16;  // HR: the same, taken only on a Max edition
constexpr int kCalHRLast = 31;
constexpr int kCalPerRange = 4;
constexpr int kCalDac0Slope = 32;
constexpr int kCalDac0Offset = 33;
constexpr int kCalDac1Slope = 34;
constexpr int kCalDac1Offset = 35;
constexpr int kCalTempSlope = 36;
constexpr int kCalTempOffset = 37;
constexpr int kCalIs10uA = 38;
constexpr int kCalIs200uA = 39;
constexpr int kCalIBias = 40;

// The flash record: word i (big-endian single-precision) holds constant i, the
// rest of the 512 bytes is zero. A first byte of 0xFF means erased (blank).
constexpr int32_t kCalRecordSize = 512;
constexpr int kCalWordSize = 4;
constexpr int kCalRecordWords = kCalRecordSize / kCalWordSize;
constexpr uint8_t kErasedByte = 0xFF;

// True when constant index with value is accepted: its deviation from nominal
// (for the DAC offsets |value| / |nominal|) is at most the tolerance and the
// value is a number. HR constants (16..31) of a device that is not a Max
// edition are not judged.
bool CalConstantAccepted(int index, float value, bool isMax);

// Judges a record read back from a device (Check Calibration). A record that
// holds an erased word (all ones) was cut in its write: the verdict is
// kCalRecordIncomplete with *index the first such word. Otherwise each
// constant in table order must be accepted and be a value a calibration can
// write (CalConstantWritable); the first that is not gives kCalRecordFailed
// with *index and *value. kCalRecordGood otherwise.
enum CalRecordVerdict : int32_t {
    kCalRecordGood = 0,
    kCalRecordIncomplete = 1,
    kCalRecordFailed = 2,
};
CalRecordVerdict JudgeCalRecord(const uint8_t (&record)[kCalRecordSize], bool isMax, int* index,
                                float* value);

// True when value is accepted for constant index and is one a calibration can
// write: beyond the tolerance, the temperature constants are written as their
// nominal values exactly, and on a unit that is not a Max edition the HR
// words are written as zero.
bool CalConstantWritable(int index, float value, bool isMax);

constexpr int kCalRangeCount = 4;
// For range index 0..3: the meter range index, the analog-input range code and
// the span in volts (20.6, 2.06, 0.206, 0.0206). Returns 0; any other index
// prints "From GetCALPoint: invalid range" and ends the program (status 1).
int32_t GetCALPoint(Env* env, int32_t rangeIndex, int32_t* meterRange, uint16_t* rangeCode,
                    double* span);

}  // namespace qdt
