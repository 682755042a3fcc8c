// Test AIn Accuracy and AIn Noise (16b counts) against the simulated K5 on its
// jig and the simulated meter, and the chain Calibrate, Check Calibration,
// restart, Test AIn Accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>

#include "calibration/cal_constants.h"
#include "calibration/calibration.h"
#include "calibration/calibration_test_util.h"
#include "calibration/test_functions.h"

namespace qdt {
namespace {

// MeterAdds indexes meter readings, so failing attempts times this covers whole attempts.
constexpr int kReadingsPerAttempt = 14;  // seven points, two reads of one reading
// Retry mark 0, then four HS and two HR values, each printed as d.ddd by %0.03f.
constexpr const char* kMaxSummary =
    R"(0 \d\.\d{3},\d\.\d{3},\d\.\d{3},\d\.\d{3},\d\.\d{3},\d\.\d{3})";
// Retry mark 0 and the four HS values of a unit without the Max edition.
constexpr const char* kSummary = R"(0 \d\.\d{3},\d\.\d{3},\d\.\d{3},\d\.\d{3})";

class AccuracyTest : public testing_util::CalibrationBenchTest {
  protected:
    // EL is set to running first, so the test sees the status the function itself leaves.
    int Run() {
        context.EL = kStatusRunning;
        return TestAInAccuracy(&context);
    }
    // True only when COM1 is no longer held and the meter has left remote, which shows the meter
    // was closed on that path.
    bool MeterReleased() { return !serial.State("COM1").held && !meter.State().remote; }
};

// regex_match must match the whole text, not just a part of it.
bool Matches(const char* text, const char* pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Runs the full chain for both editions on the same fixture.
TEST_F(AccuracyTest, CalibrateThenCheckThenAccuracyPass) {
    for (bool isMax : {true, false}) {
        SCOPED_TRACE(isMax ? "Max" : "not Max");
        Edition(isMax);
        ASSERT_EQ(0, TestCalibrate(&context)) << context.Msg;
        EXPECT_EQ(0, TestCheckCalibration(&context));
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_STREQ("Calibration Good", context.Msg);
        // The unit takes up its new constants when it restarts.
        RestartUnit();
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
        EXPECT_TRUE(Matches(context.Msg, isMax ? kMaxSummary : kSummary)) << context.Msg;
        // The record holds the same text as Msg.
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        EXPECT_TRUE(MeterReleased());
    }
}

// The calibration is stored directly, without running Calibrate first.
TEST_F(AccuracyTest, AUnitCalibratedEarlierPassesCheckAndAccuracy) {
    for (bool isMax : {true, false}) {
        SCOPED_TRACE(isMax ? "Max" : "not Max");
        Edition(isMax);
        StoreExactCalibration();
        EXPECT_EQ(0, TestCheckCalibration(&context));
        EXPECT_STREQ("Calibration Good", context.Msg);
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
        EXPECT_TRUE(Matches(context.Msg, isMax ? kMaxSummary : kSummary)) << context.Msg;
    }
}

// Each case changes one record word and expects the failure text to name the range that catches
// it.
TEST_F(AccuracyTest, WrongConstantsFailTheirRange) {
    struct Case {
        const char* what;
        int word;         // record word to change (-1: leave the record blank)
        float factor;     // applied to the word
        const char* msg;  // start of the failure text
    };
    const Case cases[] = {
        // A fresh unit converts with the nominal constants, off by its own converter.
        {"blank record", -1, 1.0f, "Acc Err: HS 0 "},
        {"HS 0.10V PSlope 0.3 % high", 8, 1.003f, "Acc Err: HS 2 "},
        {"HS 10.0V Offset 0.1 % off", 3, 1.001f, "Acc Err: HS 0 "},
        // The HR check follows only a passing HS check.
        {"HR 0.01V NSlope 2 % low", 29, 0.98f, "Acc Err: HR 3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A word of -1 stores nothing, so the unit keeps its blank record.
        if (c.word >= 0) {
            StoreExactCalibration();
            uint8_t record[kCalRecordSize];
            ReadRecord(record);
            ChangeRecordWord(c.word, GetF32BE(record + kCalWordSize * c.word) * c.factor);
        }
        // Cleared so the equality check below shows the record was written by this run.
        context.record.accResultText[0] = '\0';
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        EXPECT_TRUE(MeterReleased());
    }
}

TEST_F(AccuracyTest, HRIsJudgedOnlyAfterHSPasses) {
    StoreExactCalibration();
    uint8_t record[kCalRecordSize];
    ReadRecord(record);
    // Both wrong on range 0: the HS failure is the one reported.
    PutF32BE(record + kCalWordSize * 0, GetF32BE(record) * 1.01f);
    PutF32BE(record + kCalWordSize * 16, GetF32BE(record + kCalWordSize * 16) * 1.02f);
    // Written straight into the unit's flash, then taken up by the restart.
    ASSERT_EQ(0, model.WriteFlash(kCalibrationAddress, record, kCalRecordSize));
    RestartUnit();
    Run();
    EXPECT_EQ(0, std::strncmp("Acc Err: HS 0 ", context.Msg, 14)) << context.Msg;
    // With word 0 restored only word 16 stays wrong, and the HR failure now shows.
    ChangeRecordWord(0, GetF32BE(record) / 1.01f);
    Run();
    EXPECT_EQ(0, std::strncmp("Acc Err: HR 0 ", context.Msg, 14)) << context.Msg;
    // Without the Max edition no HR readings are taken: four values.
    Edition(false);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
    EXPECT_TRUE(Matches(context.Msg, kSummary)) << context.Msg;
}

// One failing attempt leaves the retry mark at 0, two raise it to 1, three fail the test.
TEST_F(AccuracyTest, EachRangeHasThreeAttempts) {
    struct Case {
        int failingAttempts;  // of range 0, by a meter 5 mV off
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {1, kStatusPassed, "0 "},
        {2, kStatusPassed, "1 "},
        // 5 mV of the 20.6 V span.
        {3, kStatusFatal, "Acc Err: HS 0 0.024, 0.010"},
    };
    StoreExactCalibration();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingAttempts);
        const int until = c.failingAttempts * kReadingsPerAttempt;
        // Adds 5 mV to every meter reading before until, the whole of the first failingAttempts
        // attempts.
        MeterAdds([until](int k) { return k < until ? 0.005 : 0.0; });
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.status, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        EXPECT_TRUE(MeterReleased());
    }
}

TEST_F(AccuracyTest, AMeterReadThatTimesOutFailsTheAttempt) {
    StoreExactCalibration();
    sim::MeterFaults faults;
    // A single timed-out read fails only one attempt; the retry passes with mark 0.
    faults.silentReadAt = 1;
    meter.SetFaults(faults);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
    EXPECT_TRUE(Matches(context.Msg, kMaxSummary)) << context.Msg;

    faults.silentReadAt = 0;
    // Every read times out, so each of the three attempts waits at least one timeout.
    faults.silentReads = true;
    meter.SetFaults(faults);
    const int64_t start = env.nowNanos;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("HP Communication Failure", context.Msg);
    EXPECT_GE(env.nowNanos - start, 3 * kMeterReadTimeoutSeconds * 1000000000LL);
    EXPECT_TRUE(MeterReleased());
}

TEST_F(AccuracyTest, AMeterReadingThatIsNotANumberNeverPasses) {
    StoreExactCalibration();
    struct Case {
        const char* what;
        int32_t nanReadAt;
        int32_t nanReadsFrom;
        bool nanAtOnePoint;  // point 3 (0 V) reads NaN at every attempt
        int32_t status;
        const char* msg;      // start of the final text
        const char* console;  // start of the console
        int32_t readQueries;
    };
    // Point 1's first read is query 3 of the first attempt; four passing ranges then take 14
    // queries each, and the console shows the failed attempt's mark without W.
    const Case cases[] = {
        // Point 1's first read of the first attempt: that attempt fails, the next passes.
        {"once at one point", 3, 0, false, kStatusPassed, "0 ", "Acc Step: 0 0W", 3 + 4 * 14},
        // Two reads each at points 0 to 2, then point 3's first read.
        {"at one point of every attempt", 0, 0, true, kStatusFatal, "HP Communication Failure",
         "Acc Step: 0 0 0", 3 * 7},
        {"at every point", 0, 1, false, kStatusFatal, "HP Communication Failure", "Acc Step: 0 0 0",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::MeterFaults faults;
        faults.nanReadAt = c.nanReadAt;
        faults.nanReadsFrom = c.nanReadsFrom;
        meter.SetFaults(faults);
        // The meter reads NaN only at the 0 V point when the case asks for it.
        meter.SetLevelSource([this, c] {
            const double volts =
                model.With([&](sim::K5Parts& parts) { return parts.analog.MeterInputVolts(); });
            const bool nan = c.nanAtOnePoint && volts == 0.0;
            return nan ? std::nan("") : volts;
        });
        const int32_t queriesBefore = meter.State().readQueries;
        env.console.clear();
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.status, context.EL) << context.Msg;
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        // A NaN meter reading is reported as a meter failure, never printed as an error value.
        EXPECT_EQ(nullptr, std::strstr(context.Msg, "nan"));
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        EXPECT_EQ(0, env.console.rfind(c.console, 0)) << env.console;
        EXPECT_EQ(c.readQueries, meter.State().readQueries - queriesBefore);
        EXPECT_TRUE(MeterReleased());
    }
}

TEST_F(AccuracyTest, AUnitReadingThatIsNotANumberFailsTheRange) {
    for (bool isMax : {true, false}) {
        SCOPED_TRACE(isMax ? "Max" : "not Max");
        Edition(isMax);
        StoreExactCalibration();
        sim::K5Faults faults;
        // Every read of input 8 returns NaN, so range 0's HS error is NaN at point 0 on each
        // attempt.
        faults.nanVoltsInput = 8;
        faults.nanVoltsEvery = true;
        model.SetFaults(faults);
        env.console.clear();
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Acc Err: HS 0 nan, 0.010", context.Msg);
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        // Each attempt marks point 0 as worst, since the NaN there fixes the worst point.
        EXPECT_EQ("Acc Step: 0W0 0W0 0W0", env.console);
        EXPECT_TRUE(MeterReleased());
        // Cleared so the next edition starts from a unit without faults.
        model.SetFaults(sim::K5Faults{});
    }
}

TEST_F(AccuracyTest, ANotANumberErrorStaysTheRangesErrorAndMarksItsPoint) {
    // Range 0 on a Max edition: 16 HS then 4 HR reads of input 8 per point.
    struct Case {
        const char* what;
        int32_t nanVoltsAt;
        bool hsNotANumber;
        bool hrNotANumber;
        const char* console;
    };
    // nanVoltsAt counts input 8 reads: 20 per point, so 20 + 5 is point 1's fifth HS read and 2 *
    // 20 + 16 + 1 is point 2's first HR read.
    const Case cases[] = {
        {"one HS reading at point 1", 20 + 5, true, false, "W1"},
        {"one HR reading at point 2", 2 * 20 + 16 + 1, false, true, "W2"},
        {"the first HS reading", 1, true, false, "W0"},
    };
    StoreExactCalibration();
    Meter opened(&platform);
    ASSERT_EQ(0, opened.Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RangeJob job;
        std::memset(&job, 0, sizeof job);
        job.hasHR = 1;
        job.meterSamples = 2;
        job.samplesHS = 16;
        job.samplesHR = 4;
        job.setupC = 100;
        const float points[kRangePoints] = {7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f};
        std::memcpy(job.pointVolts, points, sizeof points);
        // Every later point reads 5 mV off: larger errors that must not replace the NaN.
        MeterAdds([](int k) { return k < 2 * 2 + 2 ? 0.0 : 0.005; });
        sim::K5Faults faults;
        faults.nanVoltsInput = 8;
        faults.nanVoltsAt = c.nanVoltsAt;
        model.SetFaults(faults);
        env.console.clear();
        // A NaN error is an outcome, not a failure: MeasureAccuracy still returns 0.
        EXPECT_EQ(0, MeasureAccuracy(&opened, context.handle, &job));
        EXPECT_EQ(c.hsNotANumber, std::isnan(job.maxErrHS)) << job.maxErrHS;
        EXPECT_EQ(c.hrNotANumber, std::isnan(job.maxErrHR)) << job.maxErrHR;
        EXPECT_EQ(c.console, env.console);
    }
    opened.Close();
}

// The unit refuses the jig source's level (or another set-up write), with a
// constant far enough off that a measurement at the levels asked would catch
// it: the refusal itself fails the test with the unit's code, at once.
TEST_F(AccuracyTest, ARefusedWriteFailsTheTestWithTheUnitsCode) {
    struct Case {
        const char* what;
        int32_t refuseRegister;
        int32_t refuseFrom;
        const char* console;
    };
    const Case cases[] = {
        {"every source level", 30014, 1, ""},
        {"every level from the first point on", 30014, 2, "Acc Step: 0"},
        // Range 0 fails on the constant: the third attempt's fourth point.
        {"a level of a later attempt", 30014, 1 + 2 * 7 + 4, "Acc Step: 0W0 0W1 0"},
        {"the range start", 48005, 2, "Acc Step: 0"},
        {"the source path", 2005, 1, "Acc Step: 0"},
        {"an input setup", 41508, 1, "Acc Step: 0"},
    };
    StoreExactCalibration();
    uint8_t record[kCalRecordSize];
    ReadRecord(record);
    // Word 0 scaled by 1.00076 puts range 0 about 0.02 % off, over its 0.01 limit.
    ChangeRecordWord(0, GetF32BE(record) * 1.00076f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::K5Faults faults;
        faults.refuseWriteRegister = c.refuseRegister;
        faults.refuseWriteFrom = c.refuseFrom;
        model.SetFaults(faults);
        env.console.clear();
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        // Every refusal gives the same unit code.
        EXPECT_STREQ("Comm Error: (1303)", context.Msg);
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        EXPECT_EQ(c.console, env.console);
        EXPECT_TRUE(MeterReleased());
    }
    // The same constant with the source at its levels.
    model.SetFaults(sim::K5Faults{});
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0, std::strncmp("Acc Err: HS 0 0.02", context.Msg, 18)) << context.Msg;
}

TEST_F(AccuracyTest, ASourceOffItsLevelFailsThePoint) {
    struct Case {
        const char* what;
        bool sourceDead;
        double meterFactor;  // the meter reads the level times this
        const char* msg;
    };
    const Case cases[] = {
        {"dead: 0 V everywhere", true, 1.0, "Source not at level: asked 7.51 V, meter read 0 V"},
        {"the wrong sign", false, -1.0, "Source not at level: asked 7.51 V, meter read -7.51"},
    };
    StoreExactCalibration();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case kills the source; the second restores it and inverts the meter's reading.
        model.With([&](sim::K5Parts& parts) { parts.analog.SetChainSourceDead(c.sourceDead); });
        const double factor = c.meterFactor;
        meter.SetLevelSource([this, factor] {
            return model.With([&](sim::K5Parts& parts) { return parts.analog.MeterInputVolts(); }) *
                   factor;
        });
        const int32_t queriesBefore = meter.State().readQueries;
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        EXPECT_STREQ(context.Msg, context.record.accResultText);
        // Three attempts, each ending after point 0's two reads.
        EXPECT_EQ(6, meter.State().readQueries - queriesBefore);
        EXPECT_TRUE(MeterReleased());
    }
}

// SourceLevelAtMeter gives the level expected at the meter; with smallRange 1 it is the level
// divided by 22, as 1.65 V reading 0.075 V shows.
TEST(SourceLevel, TheMeterMustReadNearTheLevelAsked) {
    struct Case {
        const char* what;
        float pointVolts;
        int32_t smallRange;
        double span;
        double meter;
        bool atLevel;
    };
    const Case cases[] = {
        {"at its level", 7.5f, 0, 20.6, 7.503, true},
        {"0.04 % high and 1 mV off", 7.5f, 0, 20.6, 7.5040, true},
        {"off by a little: 0.3 V at 7.5 V", 7.5f, 0, 20.6, 7.2, true},
        {"off by more than 2 % and 1 % of the span", 7.5f, 0, 20.6, 7.1, false},
        {"stuck at 0 V", 7.5f, 0, 20.6, 0.0, false},
        {"stuck at 0 V, smallest level of range 1", 0.249f, 0, 2.06, 0.0, false},
        {"the wrong sign", -0.75f, 0, 2.06, 0.75, false},
        {"a 0 V point with 2 mV", 0.0f, 0, 20.6, 0.002, true},
        {"through the divider", 1.65f, 1, 0.206, 0.075, true},
        {"past the divider", 1.65f, 1, 0.206, 1.65, false},
        {"stuck at 0 V, smallest level of range 3", 0.0548f, 1, 0.0206, 0.0, false},
        {"range 3 at its level", 0.0548f, 1, 0.0206, 0.0548 / 22 + 20e-6, true},
        {"not a number", 7.5f, 0, 20.6, std::nan(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.atLevel,
                  SourceAtLevel(SourceLevelAtMeter(c.pointVolts, c.smallRange), c.meter, c.span));
    }
}

TEST_F(AccuracyTest, DeviceReadErrorAndNoMeter) {
    StoreExactCalibration();
    // Two writes before the range, two in it, the level, two setups, then a read.
    sim::K5Faults faults;
    // The eighth transaction gets no reply: the first device read of point 0.
    faults.noReplyAt = 8;
    model.SetFaults(faults);
    EXPECT_EQ(1, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1231)", context.Msg);
    EXPECT_TRUE(MeterReleased());

    sim::MeterFaults meterFaults;
    meterFaults.silentIdentification = true;
    meter.SetFaults(meterFaults);
    // Cleared so the check below shows a missing meter leaves the record untouched.
    context.record.accResultText[0] = '\0';
    EXPECT_EQ(1, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("HP34401A not found", context.Msg);
    EXPECT_STREQ("", context.record.accResultText);
}

TEST_F(AccuracyTest, MeasureAccuracyRefusesOversizedJobs) {
    RangeJob job;
    std::memset(&job, 0, sizeof job);
    Meter unopened(&platform);
    // Both limits are checked before the unopened meter or the unit is used.
    job.meterSamples = 34;
    job.samplesHS = 16;
    EXPECT_EQ(kRangeJobTooLarge, MeasureAccuracy(&unopened, context.handle, &job));
    job.meterSamples = 2;
    job.samplesHS = 1025;
    EXPECT_EQ(kRangeJobTooLarge, MeasureAccuracy(&unopened, context.handle, &job));
    EXPECT_EQ(kRangeJobTooLarge, MeasureRange(&unopened, context.handle, &job));
}

class NoiseTest : public testing_util::CalibrationBenchTest {
  protected:
    int Run() {
        context.EL = kStatusRunning;
        // Clearing the console lets each test compare the whole mark sequence.
        env.console.clear();
        return TestAInNoise(&context);
    }
};

TEST_F(NoiseTest, GoodUnitsPassWithTheirValues) {
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusPassed, context.EL);
    // The simulator's default noise gives these values, all within their limits.
    EXPECT_STREQ("Noise: 3.2,45.1,0.52,7.33,0.21,2.98", context.Msg);
    EXPECT_EQ("Noise Step: 1 2 3 4 5 6 ", env.console);
    Edition(false);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Noise: 3.2,45.1,0.52,7.33", context.Msg);
    // Without a jig input 15 is still grounded.
    model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(false); });
    context.options = kFunctionalStationOptions;
    EXPECT_EQ(0, Run());
    EXPECT_STREQ("Noise: 3.2,45.1,0.52,7.33", context.Msg);
}

TEST_F(NoiseTest, ALimitIsInclusiveAndAFailingSetTakesThreeAttempts) {
    struct Case {
        int rangeCode;
        int first;
        double counts;
        int32_t status;
        const char* msg;
        const char* console;
    };
    const Case cases[] = {
        {0, 1, 12.0, kStatusPassed, "Noise: 12.0,45.1,0.52,7.33,0.21,2.98",
         "Noise Step: 1 2 3 4 5 6 "},
        {0, 1, 12.5, kStatusFatal, "Noise: 12.5,45.1,0.52,7.33,0.21,2.98",
         "Noise Step: 1 2 3 4 5 6  1 2 3 4 5 6  1 2 3 4 5 6 "},
        {3, 12, 8.0, kStatusPassed, "Noise: 3.2,45.1,0.52,7.33,0.21,8.00",
         "Noise Step: 1 2 3 4 5 6 "},
        {3, 12, 8.5, kStatusFatal, "Noise: 3.2,45.1,0.52,7.33,0.21,8.50",
         "Noise Step: 1 2 3 4 5 6  1 2 3 4 5 6  1 2 3 4 5 6 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        // Both judged blocks are first set back to their default noise, then the case's block to
        // its count.
        model.With([&](sim::K5Parts& parts) {
            parts.calibration.SetAnalogNoise(
                0, 1, sim::kDefaultNoiseCounts[0] * sim::kResolutionNoiseFactor[1]);
            parts.calibration.SetAnalogNoise(
                3, 12, sim::kDefaultNoiseCounts[3] * sim::kResolutionNoiseFactor[12]);
            parts.calibration.SetAnalogNoise(c.rangeCode, c.first, c.counts);
        });
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.console, env.console);
    }
}

TEST_F(NoiseTest, ANoisyUnitFailsEveryBlockItRaises) {
    model.With([&](sim::K5Parts& parts) { parts.calibration.SetAnalogNoiseScale(4.0); });
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Noise: 12.8,180.4,2.08,29.31,0.84,11.91", context.Msg);
}

TEST_F(NoiseTest, ReadAndSetupFailuresAreCommErrorsAtOnce) {
    // Transaction 100 falls inside block 1's 128 reads, so every case stops at mark 1.
    for (int32_t at : {1, 2, 100}) {
        SCOPED_TRACE(at);
        sim::K5Faults faults;
        faults.noReplyAt = at;  // the setup, the first read, a read in the middle
        model.SetFaults(faults);
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1231)", context.Msg);
        EXPECT_EQ("Noise Step: 1", env.console);
    }
}

}  // namespace
}  // namespace qdt
