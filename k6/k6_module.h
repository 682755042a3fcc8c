// The K6 module: its catalogue and list builder, the open test, and the
// calibration of the eight analog inputs on eleven ranges and of analog output 0
// against the bench meter, stored as one calibration image in the device's flash.
#pragma once

#include <cstdint>

#include "run/catalogue.h"

namespace qdt {

class Meter;

extern const TestEntry kK6Catalogue[];

// Selects from the K6 catalogue; sets testCount, leaves reportIndex alone.
int GetTestListK6(TestContext* context, TestResult* results, const char** moduleVersion);

// The K6 test functions.
int TestOpenDravlekK6(TestContext* context);
int TestCalibrateK6(TestContext* context);

constexpr int kK6InputCount = 8;
constexpr int kK6RangeCount = 11;
constexpr int kK6DacRecordCount = 2;

// Calibration image: little-endian words and floats, written at kK6CalibrationAddress.
constexpr int32_t kK6ImageSize = 1668;
constexpr uint32_t kK6ImageHeader = 0x29C0851B;
constexpr int32_t kK6RecordSize = 16;
constexpr int32_t kK6AinRecordsOffset = 64;
constexpr int32_t kK6FixedRecordsOffset = 1472;
constexpr int32_t kK6FixedRecordCount = 8;
// Bytes the calibration does not fill: they keep what the unit's image holds.
constexpr int32_t kK6KeptBytesOffset = 1600;
constexpr int32_t kK6KeptBytesLength = 32;
constexpr int32_t kK6DacRecordOffset = 1632;
constexpr int32_t kK6DacCopyOffset = 1648;
constexpr int32_t kK6ImageTrailerOffset = 1664;

// The eight fixed records: slope, 0, 0, offset (bit patterns 0xC2B701AC and 0x43402828).
constexpr float kK6FixedRecordSlope = -91.50326538085938f;
constexpr float kK6FixedRecordOffset = 192.1568603515625f;

// One calibration record: four single-precision floats. AIN: slope s, -s,
// center -o/s, offset o (volts = s * reading + o). DAC: slope s, 0, 0, offset o
// (code = s * volts + o).
struct K6CalRecord {
    float values[4];
};

// Range table of the AIN calibration: full scale in volts and meter range index.
struct K6RangeRow {
    double fullScale;
    int32_t meterRange;
};
extern const K6RangeRow kK6Ranges[kK6RangeCount];

// Own result of the passes: a meter reading failed, timed out or read overload.
// (Library codes are passed through unchanged; none of them is this small.)
constexpr int32_t kK6MeterReadFailed = 1;

// One pass over range index r: programs the range on all eight inputs, measures
// two DAC0 levels with the meter and with 128 raw reads of all eight inputs,
// and fills eight AIN records, printing one line per input. Returns 0, the
// first library error of the pass (its raw reads stop there, and "Encountered
// Error: %i" is printed), or kK6MeterReadFailed. A range index outside the
// table gives QDM_INVALID_PARAMETER with nothing done.
int32_t K6AinRangePass(TestContext* context, Meter* meter, int32_t range, K6CalRecord* records);
// Measures DAC0 with the meter at two codes and fills the DAC record and its
// copy (records[0], records[1]). Returns as the AIN pass does.
int32_t K6DacPass(TestContext* context, Meter* meter, K6CalRecord* records);

// Lays out the image: header, AIN records input-major (input n, range r at
// kK6AinRecordsOffset + (n * 11 + r) * 16), the fixed records, the kept bytes,
// the DAC record and its copy, and the zero trailer.
void BuildK6CalImage(const K6CalRecord (&ain)[kK6RangeCount][kK6InputCount],
                     const K6CalRecord (&dac)[kK6DacRecordCount],
                     const uint8_t (&kept)[kK6KeptBytesLength], uint8_t (&image)[kK6ImageSize]);

// True when all four values of every record are finite numbers.
bool K6RecordsFinite(const K6CalRecord* records, int count);

// What keeps the calibration from taking the kept bytes from the image the unit
// holds: null when that image is whole, else "blank" (nothing programmed) or
// "incomplete" (a write or an erase was cut). Whole means laid out as
// BuildK6CalImage lays it out: the header word, zeros after it, no record word
// erased, the eight fixed records, the DAC record's copy equal to it and the
// zero word at the end (written last, so every cut write leaves it erased).
const char* K6EarlierImageFault(const uint8_t (&image)[kK6ImageSize]);
constexpr const char* kK6ImageBlank = "blank";

}  // namespace qdt
