// Calibrate: measures the 41 calibration constants of a K5 (analog-input
// slopes, centers and offsets per range against the bench meter, the current
// sources and the input bias current against the jig's resistors, the DACs
// against the freshly calibrated inputs), judges each, and writes the record.
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_order.h"
#include "base/numbers.h"
#include "base/text.h"
#include "calibration/cal_constants.h"
#include "calibration/calibration.h"
#include "calibration/range_setup.h"
#include "calibration/test_functions.h"
#include "device/flash.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "meter/meter.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/context.h"

namespace qdt {

namespace {

// Raw result registers hold 256 steps per count, so a raw value of 2,560,000 becomes 10,000 counts
// once divided by this.
constexpr double kRawPerCount = 256.0;
constexpr double kMillivoltsPerVolt = 1000.0;
// Indices of a range's three points into the per-point arrays of MeasureRange: the two source
// levels first, then the center, which is read without driving the source.
constexpr int kPlusPoint = 0;
constexpr int kMinusPoint = 1;
constexpr int kCenterPoint = 2;
constexpr int kCalPoints = 3;

// Per-range settings of Calibrate.
struct CalRange {
    // plusVolts and minusVolts become job.pointVolts; smallRange and setupC are copied into the
    // job unchanged before each MeasureRange call.
    float plusVolts;
    float minusVolts;
    int32_t smallRange;
    int32_t setupC;
    // Compared with the largest spread of any point; the failure message shows both in millivolts,
    // so 0.001 appears as 1.000.
    double noiseLimit;  // volts, peak-to-peak of the meter's readings
};
// Row r drives range r: r also picks calResults block kCalHSFirst + kCalPerRange * r and is set as
// job.rangeIndex, so reordering rows moves the constants that the current-source, DAC and bias
// steps later convert with.
const CalRange kCalRanges[kCalRangeCount] = {
    {8.0f, -8.0f, 0, 100, 0.001},
    {0.8f, -0.8f, 0, 200, 0.0005},
    {1.76f, -1.76f, 1, 500, 5e-05},
    {0.176f, -0.176f, 1, 1000, 5e-05},
};
// Written into job.meterSamples.
constexpr int32_t kCalMeterSamples = 8;
// Raw readings averaged per point on the HS setup; kCalSamplesHR is used only when the unit has HR
// (job.hasHR).
constexpr int32_t kCalSamplesHS = 256;
constexpr int32_t kCalSamplesHR = 16;

// Current sources: the 10 uA source on input 10 (1 V range), the 200 uA source
// on input 11 (10 V range), each with input 4 beside it.
constexpr int32_t kInput10uA = 10;
// Each source is read with the current range's HS constants, so ranges 1 and 0 must be calibrated
// before these inputs are read.
constexpr int32_t kInput200uA = 11;
constexpr int32_t kBiasInput = 4;
constexpr int32_t kGroundInput = 15;
constexpr int32_t kSource10uARange = 1;
constexpr int32_t kSource200uARange = 0;
constexpr int32_t kSource10uASettling = 5000;
constexpr int32_t kSource200uASettling = 2000;
constexpr int32_t kSourceBiasSettling = 100;
// One 500 ms wait before the 10 uA series, in addition to the input's own settling setting.
constexpr int64_t kSource10uASettleMs = 500;
constexpr int32_t kSource10uAReadings = 16;
constexpr int32_t kSourceReadings = 128;
// Indices into context->jigValues: the resistor each source drives, and the shunt the bias current
// is measured over.
constexpr int kJig200uAResistor = 2;
constexpr int kJig10uAResistor = 3;
constexpr int kJigBiasShunt = 5;

// DACs: each on its input (DAC k on input k) at the 10 V range.
constexpr int32_t kDacCount = 2;
// DAC outputs are converted with range 0's HS constants from calResults.
constexpr int32_t kDacRange = 0;
constexpr int32_t kDacSettling = 200;
constexpr uint32_t kDacLowCode = 1310;
constexpr uint32_t kDacHighCode = 58982;
// Written as a literal, so it must be changed together with either code: 58982 - 1310 = 57672.
constexpr double kDacCodeSpan = 57672.0;  // kDacHighCode - kDacLowCode
constexpr int32_t kDacReadings = 128;
// Map DAC k to its slope and offset slots in calResults.
const int kDacSlopeIndex[kDacCount] = {kCalDac0Slope, kCalDac1Slope};
const int kDacOffsetIndex[kDacCount] = {kCalDac0Offset, kCalDac1Offset};

// Bias current: inputs 4, 2 and 15 at the 0.01 V range.
constexpr int32_t kBiasRange = 3;
// Range 3's HS constants (block 3) convert these readings.
constexpr int32_t kBiasSettling = 5000;
constexpr int32_t kBiasReadings = 128;

// Constants of one range, as calResults holds them.
constexpr int kPSlope = 0;
// Offsets within one range's block of kCalPerRange floats, used for both the HS and HR blocks.
constexpr int kNSlope = 1;
constexpr int kCenter = 2;
constexpr int kOffset = 3;

// Marks values never measured: unfilled meter readings and HR means of a unit without HR, whose
// constants then come out as NaN.
double NotANumber() {
    return std::numeric_limits<double>::quiet_NaN();
}

int32_t RawRegister(int32_t input) {
    // Two registers per input: input 11 reads at kRawResultBase + 22.
    return kRawResultBase + 2 * input;
}

// One raw conversion result of input, truncated to a whole number.
int32_t ReadRaw(int32_t handle, int32_t input, uint32_t* raw) {
    double value = 0.0;
    // raw is written even when the read fails; callers look only at the returned code and stop on
    // nonzero.
    const int32_t result = QDM_eReadAddress(handle, RawRegister(input), QDM_UINT32, &value);
    *raw = TruncateToU32(value);
    return result;
}

// count raw results of input in a row (waitMs before each) as a mean in
// counts. Every read is checked: a failed one must not enter the mean.
int32_t ReadCountsMean(Env* env, int32_t handle, int32_t input, int32_t count, int64_t waitMs,
                       double* counts) {
    // count must be at least 1, or the mean divides by zero. On a failed read the function returns
    // at once and *counts keeps its earlier value. Example: 16 raws of 2,560,000 give 2,560,000 /
    // 256 = 10,000 counts.
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        // A wait precedes every reading, the first included, so an HR series of 16 waits 16 times.
        if (waitMs > 0) Wait(env, waitMs, "HR reading wait");
        uint32_t raw = 0;
        const int32_t result = ReadRaw(handle, input, &raw);
        if (result != 0) return result;
        sum += raw;
    }
    *counts = sum / count / kRawPerCount;
    return 0;
}

bool WithinMeterLimits(const double* readings, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        // Written as a negated range test so that a NaN reading, such as a slot the meter never
        // filled, also fails.
        if (!(readings[k] >= -kMeterLimitVolts && readings[k] <= kMeterLimitVolts)) return false;
    }
    return true;
}

// Volts of a mean count through one range's center and positive slope.
double CountsToVolts(const float* calResults, double counts, int centerIndex, int slopeIndex) {
    // The positive slope is applied on both sides of the center. Example: 12,000 counts, center
    // 10,000, slope 1e-4 V per count gives 0.2 V.
    return (counts - calResults[centerIndex]) * calResults[slopeIndex];
}

// Reads each source's voltage through the HS constants MeasureRange has just stored, then divides
// by the jig resistor. The first failing device code is returned and nothing is stored for the
// source being read.
int32_t MeasureCurrentSources(TestContext* context) {
    Env* env = context->platform->env;
    float* calResults = context->record.calResults;
    const int32_t handle = context->handle;
    Print(env, "\r\n        5");
    int32_t result = ConfigureAnalogInput(
        handle, kInput10uA, {kSource10uARange, kSetupHS, kSingleEnded, kSource10uASettling});
    if (result == 0) {
        result = ConfigureAnalogInput(
            handle, kBiasInput, {kSource10uARange, kSetupHS, kSingleEnded, kSourceBiasSettling});
    }
    uint32_t discarded = 0;
    // The first conversion after configuring is read and thrown away.
    if (result == 0) result = ReadRaw(handle, kInput10uA, &discarded);
    if (result != 0) return result;
    Wait(env, kSource10uASettleMs, "10 uA source settling");
    double counts10 = 0.0;
    double counts4 = 0.0;
    // 16 readings for the 10 uA source against 128 everywhere else.
    result = ReadCountsMean(env, handle, kInput10uA, kSource10uAReadings, 0, &counts10);
    // Input 4 gets its own discarded read before its series.
    if (result == 0) result = ReadRaw(handle, kBiasInput, &discarded);
    if (result == 0) result = ReadCountsMean(env, handle, kBiasInput, kSourceReadings, 0, &counts4);
    if (result != 0) return result;
    // Range index and range code are the same number.
    const int first10uA = kCalHSFirst + kCalPerRange * kSource10uARange;
    // Example: 1.006 V over a 100,000 ohm jig resistor stores 1.006e-5 in calResults[kCalIs10uA].
    double v10 = CountsToVolts(calResults, counts10, first10uA + kCenter, first10uA + kPSlope);
    // v4 is only printed, never stored.
    double v4 = CountsToVolts(calResults, counts4, first10uA + kCenter, first10uA + kPSlope);
    calResults[kCalIs10uA] = static_cast<float>(v10 / context->jigValues[kJig10uAResistor]);
    Print(env, ": 10u:  %.03e uA, %.03e V, %.03e V", static_cast<double>(calResults[kCalIs10uA]),
          v10, v4);

    // The same steps on range 0, without the 500 ms settling wait.
    result = ConfigureAnalogInput(
        handle, kInput200uA, {kSource200uARange, kSetupHS, kSingleEnded, kSource200uASettling});
    if (result == 0) {
        result = ConfigureAnalogInput(
            handle, kBiasInput, {kSource200uARange, kSetupHS, kSingleEnded, kSourceBiasSettling});
    }
    double counts11 = 0.0;
    if (result == 0) result = ReadRaw(handle, kInput200uA, &discarded);
    if (result == 0)
        result = ReadCountsMean(env, handle, kInput200uA, kSourceReadings, 0, &counts11);
    if (result == 0) result = ReadRaw(handle, kBiasInput, &discarded);
    if (result == 0) result = ReadCountsMean(env, handle, kBiasInput, kSourceReadings, 0, &counts4);
    if (result != 0) return result;
    const int first200uA = kCalHSFirst + kCalPerRange * kSource200uARange;
    const double v11 =
        CountsToVolts(calResults, counts11, first200uA + kCenter, first200uA + kPSlope);
    // counts4 and v4 are reused for input 4 on the 10 V range.
    v4 = CountsToVolts(calResults, counts4, first200uA + kCenter, first200uA + kPSlope);
    calResults[kCalIs200uA] = static_cast<float>(v11 / context->jigValues[kJig200uAResistor]);
    Print(env, "\r\n           200u: %.03e uA, %.03e V, %.03e V",
          static_cast<double>(calResults[kCalIs200uA]), v11, v4);
    return 0;
}

// Both DACs at one pair of codes: the mean counts of inputs 0 and 1, read alternately.
int32_t ReadDacPair(int32_t handle, uint32_t code0, uint32_t code1, double* counts) {
    // Both codes are written before any reading, so the two outputs hold their pair throughout the
    // series.
    int32_t result = WriteU32(handle, kDacCodeBase, code0);
    if (result == 0) result = WriteU32(handle, kDacCodeBase + 2, code1);
    if (result != 0) return result;
    double sums[kDacCount] = {0.0, 0.0};
    // Inputs 0 and 1 are read in turn, 128 times each. Any failed read ends the pair, leaving
    // counts unwritten.
    for (int32_t i = 0; i < kDacReadings; ++i) {
        for (int32_t k = 0; k < kDacCount; ++k) {
            uint32_t raw = 0;
            result = ReadRaw(handle, k, &raw);
            if (result != 0) return result;
            sums[k] += raw;
        }
    }
    for (int32_t k = 0; k < kDacCount; ++k) counts[k] = sums[k] / kDacReadings / kRawPerCount;
    return 0;
}

// Two passes with swapped codes: in each pass one DAC is low while the other is high. The low and
// high means of each DAC are then regrouped from both passes.
int32_t MeasureDacs(Env* env, int32_t handle, float* calResults) {
    Print(env, "\r\n        6:");
    int32_t result = 0;
    for (int32_t k = 0; k < kDacCount && result == 0; ++k) {
        result = ConfigureAnalogInput(handle, k, {kDacRange, kSetupHS, kSingleEnded, kDacSettling});
    }
    double first[kDacCount] = {};   // DAC0 low, DAC1 high
    double second[kDacCount] = {};  // DAC0 high, DAC1 low
    if (result == 0) result = ReadDacPair(handle, kDacLowCode, kDacHighCode, first);
    if (result == 0) result = ReadDacPair(handle, kDacHighCode, kDacLowCode, second);
    if (result != 0) return result;
    const double low[kDacCount] = {first[0], second[1]};
    const double high[kDacCount] = {second[0], first[1]};
    const int range = kCalHSFirst + kCalPerRange * kDacRange;
    for (int32_t k = 0; k < kDacCount; ++k) {
        const double vLow = CountsToVolts(calResults, low[k], range + kCenter, range + kPSlope);
        const double vHigh = CountsToVolts(calResults, high[k], range + kCenter, range + kPSlope);
        // Slope in codes per volt. Example: vLow 0.09159 V and vHigh 4.4625 V give 57672 / 4.3709
        // = 13194.5, and the offset is 1310 - 0.09159 * 13194.5 = 101.5 codes.
        const float slope = static_cast<float>(kDacCodeSpan / (vHigh - vLow));
        const float offset = static_cast<float>(kDacLowCode - vLow * slope);
        calResults[kDacSlopeIndex[k]] = slope;
        calResults[kDacOffsetIndex[k]] = offset;
    }
    Print(env, " DAC0: S:%.03e, O:%.03e", static_cast<double>(calResults[kCalDac0Slope]),
          static_cast<double>(calResults[kCalDac0Offset]));
    Print(env, "\r\n           DAC1: S:%.03e, O:%.03e",
          static_cast<double>(calResults[kCalDac1Slope]),
          static_cast<double>(calResults[kCalDac1Offset]));
    return 0;
}

// Inputs 4, kCenterInput and 15 are set up on range 3, then read in turn 128 times each. The
// current is input 4's voltage, less the difference between the center and ground inputs, divided
// by the jig shunt.
int32_t MeasureBiasCurrent(TestContext* context) {
    Env* env = context->platform->env;
    float* calResults = context->record.calResults;
    const int32_t handle = context->handle;
    Print(env, "\r\n        7:");
    const int32_t inputs[] = {kBiasInput, kCenterInput, kGroundInput};
    int32_t result = 0;
    for (int32_t input : inputs) {
        if (result == 0) {
            result = ConfigureAnalogInput(handle, input,
                                          {kBiasRange, kSetupHS, kSingleEnded, kBiasSettling});
        }
    }
    if (result != 0) return result;
    double sum4 = 0.0;
    double sum2 = 0.0;
    double sum15 = 0.0;
    for (int32_t i = 0; i < kBiasReadings; ++i) {
        uint32_t raw4 = 0;
        uint32_t raw2 = 0;
        uint32_t raw15 = 0;
        result = ReadRaw(handle, kBiasInput, &raw4);  // settles the input; discarded
        if (result == 0) result = ReadRaw(handle, kBiasInput, &raw4);
        if (result == 0) result = ReadRaw(handle, kCenterInput, &raw2);
        if (result == 0) result = ReadRaw(handle, kGroundInput, &raw15);
        if (result != 0) return result;
        sum4 += raw4;
        sum2 += raw2;
        sum15 += raw15;
    }
    const int range3 = kCalHSFirst + kCalPerRange * kBiasRange;
    // Mean counts of input 4, made the same way ReadCountsMean makes them.
    const double binary = sum4 / kBiasReadings / kRawPerCount;
    Print(env, " Bias:\r\n Binary:%e\r\n", binary);
    Print(env, " Cal S:%e, C:%e\r\n", static_cast<double>(calResults[range3 + kPSlope]),
          static_cast<double>(calResults[range3 + kCenter]));
    const double v4 = CountsToVolts(calResults, binary, range3 + kCenter, range3 + kPSlope);
    Print(env, " Volts:%e\r\n", v4);
    const double v15 = CountsToVolts(calResults, sum15 / kBiasReadings / kRawPerCount,
                                     range3 + kCenter, range3 + kPSlope);
    const double v2 = CountsToVolts(calResults, sum2 / kBiasReadings / kRawPerCount,
                                    range3 + kCenter, range3 + kPSlope);
    Print(env, " GND O:%e\r\n", v15);
    Print(env, " Shunt:%e\r\n", context->jigValues[kJigBiasShunt]);
    // Example: v4 2e-5 V, v2 5e-6 V and v15 1e-6 V leave 1.6e-5 V; over a 1e6 ohm shunt that is
    // 1.6e-11 A.
    calResults[kCalIBias] =
        static_cast<float>((v4 - (v2 - v15)) / context->jigValues[kJigBiasShunt]);
    Print(env, " Bias:%e\r\n", static_cast<double>(calResults[kCalIBias]));
    return 0;
}

}  // namespace

bool IsMeterReadFailure(int32_t result) {
    // The meter codes that TestCalibrate, together with kRangeMeterOutOfRange, reports as "HP
    // Communication Failure".
    return result == kMeterReadTimeout || result == kMeterBadReply || result == kMeterPortFailed;
}

// Per range, for the plus, minus and center points: set the source (not for the center), take h
// meter readings, average the HS and then the HR converter reads, take h more meter readings, and
// check the source level. The slopes, centers, offsets and meter noise are written into job only
// when all three points succeed; otherwise the first nonzero code is returned.
int32_t MeasureRange(Meter* meter, int32_t handle, RangeJob* job) {
    Env* env = meter->platform->env;
    RangeSetup setup;
    const int32_t begun = BeginRange(meter, handle, *job, &setup);
    if (begun != 0) return begun;
    const uint16_t rangeCode = setup.rangeCode;
    // The readings array is used for 2 * h values, so kMaxMeterSamples must be at least that.
    const int32_t h = setup.half;

    double readings[kMaxMeterSamples];
    // A slot that no read fills stays NaN, so it shows up in the limit check and in the mean
    // instead of passing as zero.
    for (double& r : readings) r = NotANumber();
    double hs[kCalPoints];
    double hr[kCalPoints];
    double mean[kCalPoints];
    double spread[kCalPoints];
    for (int p = 0; p < kCalPoints; ++p) {
        const bool sourcePoint = p != kCenterPoint;
        if (sourcePoint) {
            // A level the unit refused leaves the source where it was.
            const int32_t set = SetSourceLevel(env, handle, job->pointVolts[p]);
            if (set != 0) return set;
            // A read that failed leaves no readings to trust.
            const int32_t read = ReadMeter(meter, readings);
            if (read != 0) return read;
            // Only the h readings taken before the converter reads are checked against the meter
            // limits.
            if (!WithinMeterLimits(readings, h)) return kRangeMeterOutOfRange;
        }
        const int32_t input = sourcePoint ? kPointInput : kCenterInput;
        // The HR setup always follows the HS series, even when no HR series is read.
        int32_t result = SetupPointInputs(handle, rangeCode, kSetupHS, job->setupC);
        if (result == 0) result = ReadCountsMean(env, handle, input, job->samplesHS, 0, &hs[p]);
        if (result == 0) result = SetupPointInputs(handle, rangeCode, kSetupHR, job->setupC);
        if (result != 0) return result;
        // Stays NaN unless the unit has HR, so the HR constants computed from it are NaN as well.
        hr[p] = NotANumber();
        if (job->hasHR != 0) {
            result = ReadCountsMean(env, handle, input, job->samplesHR, kHRReadingWaitMs, &hr[p]);
            if (result != 0) return result;
        }
        if (sourcePoint) {
            // Fills the second half, so each point's meter readings surround its converter reads.
            const int32_t read = ReadMeter(meter, readings + h);
            if (read != 0) return read;
        }
        Wait(env, kPointEndWaitMs, "point end wait");
        // The center point reuses the readings of the point before it.
        double sum = 0.0;
        // Since the center's readings are the minus point's, its mean is not used in any slope and
        // its spread repeats the minus point's. With h = 4, each mean covers 8 readings.
        double lo = readings[0];
        double hi = readings[0];
        for (int32_t k = 0; k < 2 * h; ++k) {
            sum += readings[k];
            if (readings[k] < lo) lo = readings[k];
            if (readings[k] > hi) hi = readings[k];
        }
        mean[p] = sum / (2 * h);
        spread[p] = hi - lo;
        if (sourcePoint) {
            // The center point is not checked, because it never drives the source.
            result = CheckSourceLevel(setup, job->pointVolts[p], mean[p], job);
            if (result != 0) return result;
        }
    }

    job->centerHS = hs[kCenterPoint];
    // Volts per count above the center. Example: mean 8.0 V, plus 110,000 counts, center 10,000
    // counts gives 8 / 100,000 = 8e-5.
    job->pSlopeHS = mean[kPlusPoint] / (hs[kPlusPoint] - hs[kCenterPoint]);
    // The minus mean is negative and the count difference positive, so nSlope is negative: -8.0 /
    // (10,000 - (-90,000)) = -8e-5. The offset is then 10,000 * -8e-5 = -0.8 V.
    job->nSlopeHS = mean[kMinusPoint] / (hs[kCenterPoint] - hs[kMinusPoint]);
    job->offsetHS = hs[kCenterPoint] * job->nSlopeHS;
    job->centerHR = hr[kCenterPoint];
    job->pSlopeHR = mean[kPlusPoint] / (hr[kPlusPoint] - hr[kCenterPoint]);
    job->nSlopeHR = mean[kMinusPoint] / (hr[kCenterPoint] - hr[kMinusPoint]);
    job->offsetHR = hr[kCenterPoint] * job->nSlopeHR;
    // The largest peak-to-peak spread of the three points, in volts.
    job->meterNoise = 0.0;
    for (double s : spread) {
        if (s > job->meterNoise) job->meterNoise = s;
    }
    return 0;
}

// Runs in a fixed order: open the meter, calibrate each range, close the meter, then measure the
// current sources, DACs and bias current (all using range constants already in calResults), judge
// every constant and flash the packed record. Every failure sets a message and returns 1.
int TestCalibrate(TestContext* context) {
    Env* env = context->platform->env;
    float* calResults = context->record.calResults;
    // Zeroed, so skipped HR words and the bytes after the last constant are written as zeros.
    uint8_t image[kCalRecordSize] = {};
    Meter meter(context->platform);
    // A missing meter ends the run before any request reaches the device.
    if (meter.Open() != 0) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "HP34401A not found");
        return 1;
    }
    CopyText(context->record.meterName, meter.idReply);
    CopyText(context->record.meterSerial, meter.calString);

    // Set as passed now; each failure path below overwrites it with kStatusFatal.
    context->EL = kStatusPassed;
    Print(env, "Cal Step:");
    RangeJob job;
    std::memset(&job, 0, sizeof job);
    context->Msg[0] = '\0';
    // Without the Max edition no HR series is read, and the HR constants come out NaN.
    job.hasHR = context->isMax ? 1 : 0;
    job.meterSamples = kCalMeterSamples;
    job.samplesHS = kCalSamplesHS;
    job.samplesHR = kCalSamplesHR;
    for (int32_t r = 0; r < kCalRangeCount; ++r) {
        Print(env, "\r\n        %i: ", r + 1);
        const CalRange& range = kCalRanges[r];
        job.pointVolts[kPlusPoint] = range.plusVolts;
        job.pointVolts[kMinusPoint] = range.minusVolts;
        job.smallRange = range.smallRange;
        job.rangeIndex = r;
        job.setupC = range.setupC;
        const int32_t result = MeasureRange(&meter, context->handle, &job);
        // An out-of-range reading and a failed meter read give the same message.
        if (result == kRangeMeterOutOfRange || IsMeterReadFailure(result)) {
            context->EL = kStatusFatal;
            CopyText(context->Msg, "HP Communication Failure");
            return 1;
        }
        // The message is built from the job's level and meter reading.
        if (result == kRangeSourceNotAtLevel) {
            meter.Close();
            context->EL = kStatusFatal;
            FormatSourceNotAtLevel(job, context->Msg);
            return 1;
        }
        // A refused write or a failed read: the range's results are not measured,
        // and the ones left from the range before must not stand for them.
        if (result != 0) {
            // Device codes are reported through ReportCommFailure, which sets the message.
            meter.Close();
            return ReportCommFailure(context, result);
        }
        // Each range has one HS and one HR block of kCalPerRange floats, both selected by r.
        const int hsFirst = kCalHSFirst + kCalPerRange * r;
        const int hrFirst = kCalHRFirst + kCalPerRange * r;
        // Stored only after the whole range succeeded, so a failed range leaves its slots as they
        // were.
        calResults[hsFirst + kPSlope] = static_cast<float>(job.pSlopeHS);
        calResults[hsFirst + kNSlope] = static_cast<float>(job.nSlopeHS);
        calResults[hsFirst + kCenter] = static_cast<float>(job.centerHS);
        calResults[hsFirst + kOffset] = static_cast<float>(job.offsetHS);
        calResults[hrFirst + kPSlope] = static_cast<float>(job.pSlopeHR);
        calResults[hrFirst + kNSlope] = static_cast<float>(job.nSlopeHR);
        calResults[hrFirst + kCenter] = static_cast<float>(job.centerHR);
        calResults[hrFirst + kOffset] = static_cast<float>(job.offsetHR);
        Print(env, "Cal P:%.03e, N:%.03e, C:%0.01f, O:%.03e, ",
              static_cast<double>(calResults[hsFirst + kPSlope]),
              static_cast<double>(calResults[hsFirst + kNSlope]),
              static_cast<double>(calResults[hsFirst + kCenter]),
              static_cast<double>(calResults[hsFirst + kOffset]));
        // Judged after the constants are stored, but a failure here returns before anything
        // reaches flash. The negated test also fails a NaN noise. Example: 0.0012 V against 0.001
        // gives "HP Noise (mV): 1.200, 1.000 HS Gain 0"; the message shows r, while the step
        // printout shows r + 1.
        if (!(job.meterNoise <= range.noiseLimit)) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "HP Noise (mV): %0.03f, %0.03f HS Gain %i",
                      job.meterNoise * kMillivoltsPerVolt, range.noiseLimit * kMillivoltsPerVolt,
                      r);
            return 1;
        }
    }
    // The meter is closed before the device-only steps that follow.
    meter.Close();

    // Each step runs only if the one before it succeeded; the first failing code is reported.
    int32_t result = MeasureCurrentSources(context);
    if (result == 0) result = MeasureDacs(env, context->handle, context->record.calResults);
    if (result == 0) result = MeasureBiasCurrent(context);
    if (result != 0) return ReportCommFailure(context, result);
    // The temperature constants are not measured: they are given their nominal values.
    calResults[kCalTempSlope] = static_cast<float>(kCalConstants[kCalTempSlope].nominal);
    calResults[kCalTempOffset] = static_cast<float>(kCalConstants[kCalTempOffset].nominal);

    for (int i = 0; i < kCalConstantCount; ++i) {
        // A device without the Max edition has no HR constants: their words stay zero.
        if (!context->isMax && i >= kCalHRFirst && i <= kCalHRLast) continue;
        // The first rejected constant stops the run, naming the constant, its value and its
        // nominal, and nothing is written.
        if (!CalConstantAccepted(i, calResults[i], context->isMax)) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "Cal Failed: %s: %.06e, %.06e, ", kCalConstants[i].name,
                      static_cast<double>(calResults[i]), kCalConstants[i].nominal);
            return 1;
        }
        // Each constant is one big-endian 32-bit float at kCalWordSize * i.
        PutF32BE(image + kCalWordSize * i, calResults[i]);
    }
    FlashDifference difference;
    // Other nonzero codes are reported as communication errors; a read-back that differs gets its
    // own message with the differing data appended.
    result = FlashUpdateChecked(context->handle, kCalibrationKey, kCalibrationAddress,
                                kCalRecordSize, image, &difference);
    if (result == kFlashReadBackDiffers) {
        // The constants the unit holds are not the ones calibrated: nothing
        // of them may be reported as the unit's.
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Cal Constants Write Failed");
        AppendFlashDifference(context->Msg, sizeof context->Msg, result, difference);
        return 1;
    }
    if (result != 0) return ReportCommFailure(context, result);
    // The success text is also kept in the record.
    CopyText(context->Msg, "Cal Constants Written");
    CopyText(context->record.calResultText, context->Msg);
    return 0;
}

}  // namespace qdt
