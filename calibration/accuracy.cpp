// Test AIn Accuracy (the device's calibrated readings of the jig source against
// the bench meter, per range, up to three attempts) and AIn Noise (16b counts)
// (the peak-to-peak spread of grounded input 15 with six input setups).
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numbers.h"
#include "base/text.h"
#include "calibration/cal_constants.h"
#include "calibration/calibration.h"
#include "calibration/range_setup.h"
#include "calibration/test_functions.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "meter/meter.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "run/context.h"

namespace qdt {

namespace {

// The raw result is divided by this to give counts on the 16-bit scale: a raw spread of 3072
// between the lowest and highest reading is 12.0 counts.
constexpr double kRawPerCount = 256.0;
// Turns the span fractions kept in RangeJob into percent before they are compared with
// limitPercent and printed.
constexpr float kPercent = 100.0f;
// A range that fails gets up to two more attempts; the third failure ends the whole test.
constexpr int kAccuracyAttempts = 3;

// Accuracy jobs, per range index.
struct AccuracyRange {
    // The seven levels asked of the jig source, one per point, measured in this order.
    float pointVolts[kRangePoints];
    // Copied into the job's smallRange; set only for ranges 2 and 3.
    int32_t smallRange;
    // Compared with the error times kPercent, so 0.01 passes up to 0.01 % of the span.
    double limitPercent;  // of the span
};
// Indexed by range index: jobs[r] takes its points and smallRange from entry r, and the attempt
// loop takes its limit from it.
const AccuracyRange kAccuracyRanges[kCalRangeCount] = {
    {{7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f}, 0, 0.01},
    {{0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f}, 0, 0.01},
    {{1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f}, 1, 0.02},
    {{0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f}, 1, 0.1},
};
// Meter samples asked per job; each point reads the meter twice, once before and once after the
// device readings, and their average is the reference.
constexpr int32_t kAccuracyMeterSamples = 2;
// HS readings of input 8 averaged per point.
constexpr int32_t kAccuracySamplesHS = 16;
// HR readings averaged per point, taken only when the job has hasHR set.
constexpr int32_t kAccuracySamplesHR = 4;
constexpr int32_t kAccuracySetupC = 100;
// Index of the last range, whose HR error is the second HR value of the Max summary.
constexpr int kLastRange = kCalRangeCount - 1;

// Noise blocks, all on grounded input 15.
struct NoiseBlock {
    // Printed to the console as the block starts; block 6's trailing space also separates one
    // attempt's marks from the next.
    const char* mark;
    int32_t rangeCode;
    // Passed with rangeCode as the input setup of ConfigureAnalogInput.
    int32_t first;
    // Number of raw readings whose lowest-to-highest spread is judged.
    int32_t readings;
    // Inclusive: a spread equal to the limit passes.
    double limit;  // counts on the 16-bit scale
    // Appended to Msg; the commas in the formats build the list, so block 4 ends without one and
    // block 5 begins with one, giving "7.33" last on a unit without the Max edition.
    const char* format;
    // A maxOnly block is skipped unless the context is a Max edition.
    bool maxOnly;
};
// Order sets the order of values in Msg and of marks on the console.
const NoiseBlock kNoiseBlocks[] = {
    {" 1", 0, 1, 128, 12.0, "%.01f,", false}, {" 2", 3, 1, 128, 110.0, "%.01f,", false},
    {" 3", 0, 8, 128, 1.2, "%.02f,", false},  {" 4", 3, 8, 128, 18.0, "%.02f", false},
    {" 5", 0, 12, 16, 0.37, ",%.02f,", true}, {" 6 ", 3, 12, 16, 8.0, "%.02f", true},
};
constexpr int32_t kNoiseInput = 15;
// Passed as the settling value of each block's input setup.
constexpr int32_t kNoiseSettling = 200;
constexpr int kNoiseAttempts = 3;
// Room for one formatted value of a block.
constexpr int kNoiseTextSize = 128;

// Each input's 32-bit float takes two 16-bit registers, so input n's calibrated volts start 2 * n
// past the base.
int32_t PointVoltsRegister() {
    return kCalibratedVoltsBase + 2 * kPointInput;
}

// The mean of count readings of input 8's calibrated volts, one transaction each.
int32_t ReadVoltsMean(int32_t handle, int32_t count, double* mean) {
    // The first failed read returns its code at once and leaves *mean unchanged.
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        float volts = 0.0f;
        const int32_t result = ReadF32Register(handle, PointVoltsRegister(), &volts);
        if (result != 0) return result;
        // A NaN reading makes the sum, and so the mean, NaN; TakePointErrors then keeps it as the
        // range's error.
        sum += volts;
    }
    *mean = sum / count;
    return 0;
}

// Takes one point's errors into the range's largest ones and marks the worst
// point. An error that is not a number (a reading that was not one) becomes the
// range's error and its point the worst, and both stay: no later point can
// make the range pass. HR errors count only for a unit with HR readings.
void TakePointErrors(float errHS, float errHR, bool hasHR, int point, RangeJob* job, int* worst) {
    // Once either error is NaN nothing changes, so a later larger error cannot replace it or move
    // the worst point.
    if (std::isnan(job->maxErrHS) || std::isnan(job->maxErrHR)) return;
    // The explicit isnan is needed because errHS > maxErrHS is false for NaN.
    if (std::isnan(errHS) || errHS > job->maxErrHS) {
        job->maxErrHS = errHS;
        *worst = point;
    }
    // Without HR readings devHR is NaN, so errHR is NaN too and must be ignored here.
    if (hasHR && (std::isnan(errHR) || errHR > job->maxErrHR)) {
        job->maxErrHR = errHR;
        *worst = point;
    }
}

// A range passes when its error is a number no larger than the limit.
bool WithinLimit(float percent, double limit) {
    // NaN compares false, so a NaN error never passes.
    return static_cast<double>(percent) <= limit;
}

}  // namespace

int32_t MeasureAccuracy(Meter* meter, int32_t handle, RangeJob* job) {
    Env* env = meter->platform->env;
    RangeSetup setup;
    // BeginRange sets up the range and fills setup; any nonzero result is returned before the
    // source or meter is touched.
    const int32_t begun = BeginRange(meter, handle, *job, &setup);
    if (begun != 0) return begun;
    const uint16_t rangeCode = setup.rangeCode;
    const double span = setup.span;
    const int32_t h = setup.half;

    // Reset at every attempt, so each attempt is judged only on its own points.
    job->maxErrHS = 0.0f;
    job->maxErrHR = 0.0f;
    int worst = 0;
    double readings[kMaxMeterSamples];
    // Slots start as NaN rather than indeterminate values.
    for (double& r : readings) r = std::numeric_limits<double>::quiet_NaN();
    for (int p = 0; p < kRangePoints; ++p) {
        // A level the unit refused leaves the source where it was: nothing to judge.
        int32_t result = SetSourceLevel(env, handle, job->pointVolts[p]);
        if (result != 0) return result;
        // A failed meter read leaves nothing to compare with: the attempt fails.
        result = ReadMeter(meter, readings);
        if (result != 0) return result;
        // Order per point: source level, first meter read, HS setup and mean, HR setup, HR mean,
        // second meter read; the meter reads bracket the device readings.
        result = SetupPointInputs(handle, rangeCode, kSetupHS, job->setupC);
        double devHS = 0.0;
        if (result == 0) result = ReadVoltsMean(handle, job->samplesHS, &devHS);
        // The HR setup is written even when no HR readings follow.
        if (result == 0) result = SetupPointInputs(handle, rangeCode, kSetupHR, job->setupC);
        if (result != 0) return result;
        double devHR = std::numeric_limits<double>::quiet_NaN();
        if (job->hasHR != 0) {
            result = ReadVoltsMean(handle, job->samplesHR, &devHR);
            if (result != 0) return result;
        }
        result = ReadMeter(meter, readings + h);
        if (result != 0) return result;
        double sum = 0.0;
        for (int32_t k = 0; k < 2 * h; ++k) sum += readings[k];
        // Average of both meter reads, h samples each.
        const double m = sum / (2 * h);
        Wait(env, kPointEndWaitMs, "point end wait");
        // Judged after the wait and after both meter reads, so a source off its level costs both
        // reads of that point before the attempt ends.
        result = CheckSourceLevel(setup, job->pointVolts[p], m, job);
        if (result != 0) return result;
        // Error as a fraction of the span: 5 mV off on a 20.6 V span is 0.000243, printed as 0.024
        // %, above range 0's 0.01 limit.
        const float errHS = static_cast<float>(std::fabs(devHS - m) / span);
        const float errHR = static_cast<float>(std::fabs(devHR - m) / span);
        TakePointErrors(errHS, errHR, job->hasHR != 0, p, job, &worst);
    }
    // Prints W and the worst point's index, after the range mark, as in "0W1".
    Print(env, "W%i", worst);
    return 0;
}

int TestAInAccuracy(TestContext* context) {
    Env* env = context->platform->env;
    RangeJob jobs[kCalRangeCount];
    for (int32_t r = 0; r < kCalRangeCount; ++r) {
        RangeJob& job = jobs[r];
        // Zeroing clears every field not set below, including the error maxima.
        std::memset(&job, 0, sizeof job);
        job.hasHR = context->isMax ? 1 : 0;
        job.rangeIndex = r;
        job.meterSamples = kAccuracyMeterSamples;
        job.samplesHS = kAccuracySamplesHS;
        job.samplesHR = kAccuracySamplesHR;
        job.setupC = kAccuracySetupC;
        job.smallRange = kAccuracyRanges[r].smallRange;
        std::memcpy(job.pointVolts, kAccuracyRanges[r].pointVolts, sizeof job.pointVolts);
    }
    Meter meter(context->platform);
    // Without a meter the test ends with return value 1 and accResultText is not written.
    if (meter.Open() != 0) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "HP34401A not found");
        return 1;
    }
    const int32_t handle = context->handle;
    int32_t started = 0;
    // On a test jig the jig source is first set to 0 V.
    if ((context->options & kOptionTestJig) != 0) {
        started = WriteF32(handle, kJigSourceRegister, 0.0f);
    }
    if (started == 0) started = WriteU16(handle, kAnalogEnableRegister, 1);
    // A refused start write closes the meter and copies ReportCommFailure's text into the record.
    if (started != 0) {
        meter.Close();
        ReportCommFailure(context, started);
        CopyText(context->record.accResultText, context->Msg);
        return 1;
    }
    Print(env, "Acc Step:");

    // Highest attempt index that failed with a retry still to come: range 0 failing twice then
    // passing gives 1, failing once gives 0.
    int retryMark = 0;
    float hsPercent[kCalRangeCount] = {};
    float hrPercent[kCalRangeCount] = {};
    for (int32_t r = 0; r < kCalRangeCount; ++r) {
        const double limit = kAccuracyRanges[r].limitPercent;
        for (int attempt = 0; attempt < kAccuracyAttempts; ++attempt) {
            Print(env, " %i", r);
            const int32_t result = MeasureAccuracy(&meter, handle, &jobs[r]);
            const bool sourceOff = result == kRangeSourceNotAtLevel;
            // A device failure is not retried: points not yet measured must not count as passed.
            if (result != 0 && !IsMeterReadFailure(result) && !sourceOff) {
                // The device stopped answering: the points not measured must not pass.
                meter.Close();
                ReportCommFailure(context, result);
                CopyText(context->record.accResultText, context->Msg);
                return 1;
            }
            // Overwritten at every attempt, so the summary holds the last attempt's values.
            hsPercent[r] = jobs[r].maxErrHS * kPercent;
            hrPercent[r] = jobs[r].maxErrHR * kPercent;
            // Meter failures and a source off its level get another attempt, like a range over its
            // limit.
            if (IsMeterReadFailure(result)) {
                context->EL = kStatusFatal;
                CopyText(context->Msg, MeterFailureText(meter));
            } else if (sourceOff) {
                context->EL = kStatusFatal;
                FormatSourceNotAtLevel(jobs[r], context->Msg);
            } else if (!WithinLimit(hsPercent[r], limit)) {
                context->EL = kStatusFatal;
                Format500(context->Msg, "Acc Err: HS %i %0.03f, %0.03f", r,
                          static_cast<double>(hsPercent[r]), limit);
            } else if (!WithinLimit(hrPercent[r], limit)) {
                context->EL = kStatusFatal;
                Format500(context->Msg, "Acc Err: HR %i %0.03f, %0.03f", r,
                          static_cast<double>(hrPercent[r]), limit);
            } else {
                break;
            }
            // After the third failed attempt the test ends with return value 0; the verdict is EL
            // fatal and later ranges are not measured.
            if (attempt == kAccuracyAttempts - 1) {
                meter.Close();
                CopyText(context->record.accResultText, context->Msg);
                return 0;
            }
            if (attempt > retryMark) retryMark = attempt;
        }
    }
    meter.Close();
    context->EL = kStatusPassed;
    // The Max summary adds HR errors for ranges 0 and kLastRange after the four HS errors.
    if (context->isMax) {
        Format500(context->Msg, "%i %0.03f,%0.03f,%0.03f,%0.03f,%0.03f,%0.03f", retryMark,
                  static_cast<double>(hsPercent[0]), static_cast<double>(hsPercent[1]),
                  static_cast<double>(hsPercent[2]), static_cast<double>(hsPercent[3]),
                  static_cast<double>(hrPercent[0]), static_cast<double>(hrPercent[kLastRange]));
    } else {
        Format500(context->Msg, "%i %0.03f,%0.03f,%0.03f,%0.03f", retryMark,
                  static_cast<double>(hsPercent[0]), static_cast<double>(hsPercent[1]),
                  static_cast<double>(hsPercent[2]), static_cast<double>(hsPercent[3]));
    }
    CopyText(context->record.accResultText, context->Msg);
    return 0;
}

int TestAInNoise(TestContext* context) {
    Env* env = context->platform->env;
    const int32_t handle = context->handle;
    Print(env, "Noise Step:");
    for (int attempt = 0; attempt < kNoiseAttempts; ++attempt) {
        // Each attempt starts as passed with a fresh Msg, so only the last attempt's values
        // remain.
        context->EL = kStatusPassed;
        CopyText(context->Msg, "Noise: ");
        for (const NoiseBlock& block : kNoiseBlocks) {
            if (block.maxOnly && !context->isMax) continue;
            Print(env, "%s", block.mark);
            int32_t result = ConfigureAnalogInput(
                handle, kNoiseInput, {block.rangeCode, block.first, kSingleEnded, kNoiseSettling});
            // A setup failure returns at once, without further attempts.
            if (result != 0) return ReportCommFailure(context, result);
            uint32_t lo = std::numeric_limits<uint32_t>::max();
            uint32_t hi = 0;
            bool numbers = true;
            for (int32_t i = 0; i < block.readings; ++i) {
                double value = 0.0;
                result =
                    QDM_eReadAddress(handle, kRawResultBase + 2 * kNoiseInput, QDM_UINT32, &value);
                // Every read is checked: a failed one would stand for a reading.
                if (result != 0) return ReportCommFailure(context, result);
                // A non-finite reading is still truncated and counted but marks the block as
                // having no valid spread.
                if (!std::isfinite(value)) numbers = false;
                const uint32_t raw = TruncateToU32(value);
                if (raw < lo) lo = raw;
                if (raw > hi) hi = raw;
            }
            // A reading that is not a number leaves no spread to judge: the block fails.
            const double noise =
                numbers ? (hi - lo) / kRawPerCount : std::numeric_limits<double>::quiet_NaN();
            // Written as a negation so a NaN spread also fails.
            if (!(noise <= block.limit)) context->EL = kStatusFatal;
            char text[kNoiseTextSize];
            FormatText(text, sizeof text, block.format, noise);
            AppendText(context->Msg, text);
        }
        // Only a fully passing attempt ends early; otherwise up to three attempts run.
        if (context->EL == kStatusPassed) return 0;
    }
    // After three failing attempts it returns 0 with EL fatal and the last attempt's Msg.
    return 0;
}

}  // namespace qdt
