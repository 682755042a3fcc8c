// Digital I/O and DAC tests against the simulated K5, with and without the jig.
#include <functional>

#include "base/text.h"
#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

// The fixture shares one simulated K5 model opened in SetUp. Faults set on it persist until
// cleared, so the case loops clear them or build a fresh unit.
class DioDacTest : public testing_util::SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        OpenDevice();
        model.SetIdealAnalog();  // exact levels for the bounds checked here
        // The functional-station options lack the jig bit, so TestAnalog skips and
        // TestDIOOperation runs.
        context.options = kFunctionalStationOptions;
    }
    // Attaches the simulated jig and switches to calibration options, which carry kOptionTestJig,
    // as TestAnalog running in these tests shows.
    void OnJigStation() {
        model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
        context.options = kCalibrationStationOptions;
    }
    // Drops the connection at the at-th transaction, counting from 1. In TestDIOShort, 1 is the
    // all-inputs write, 2 the resting read and 3 the first walk step; the failure ends in
    // ReportCommFailure's Fatal "Comm Error" text.
    void DropRequest(int32_t at) {
        sim::K5Faults faults;
        faults.dropConnectionAt = at;
        model.SetFaults(faults);
    }
};

TEST_F(DioDacTest, ShortTestPassesAGoodUnit) {
    // The level is preset to Warning to show that the test sets Passed itself.
    context.EL = kStatusWarning;
    EXPECT_EQ(0, TestDIOShort(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("All tests passed", context.Msg);
}

TEST_F(DioDacTest, ShortTestFindsFaultyLines) {
    struct Case {
        const char* label;
        std::function<void(sim::K5Parts&)> fault;
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {"lines 5 and 6 shorted", [](sim::K5Parts& parts) { parts.dio.ShortLines(5, 6); },
         kStatusError, "Possible short DIO#: 5, 6"},
        {"line 3 does not follow, nothing else moves",
         [](sim::K5Parts& parts) { parts.dio.SetLineStuck(3, sim::DioStuck::kHigh); }, kStatusError,
         "Possible short DIO#: 3, 4294967295"},
        {"resting word 0x7FFFFE, clean walk",
         [](sim::K5Parts& parts) { parts.dio.InjectLowGlitch(0, 1); }, kStatusFatal,
         "All tests passed"},
        {"line 22 stuck low: the walk's finding replaces the resting text",
         [](sim::K5Parts& parts) { parts.dio.SetLineStuck(22, sim::DioStuck::kLow); }, kStatusError,
         "Possible short DIO#: 0, 22"},
        {"line 19 joined to line 2: the highest follower is named",
         [](sim::K5Parts& parts) { parts.dio.ShortLines(2, 19); }, kStatusError,
         "Possible short DIO#: 2, 19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The model is shared across cases, so the previous case's fault is cleared before the
        // next is applied.
        model.With([&](sim::K5Parts& parts) { parts.dio.ClearFaults(); });
        model.With(c.fault);
        TestDIOShort(&context);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

TEST_F(DioDacTest, ShortTestReadFailuresAreFatal) {
    // The stuck line would be found on the first walk step, but the drop there ends the test with
    // the communication message instead.
    model.With([&](sim::K5Parts& parts) { parts.dio.SetLineStuck(22, sim::DioStuck::kLow); });
    DropRequest(3);  // the first step of the walk
    EXPECT_EQ(1, TestDIOShort(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    model.With([&](sim::K5Parts& parts) { parts.dio.ClearFaults(); });
    DropRequest(2);  // the resting read
    TestDIOShort(&context);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
}

TEST_F(DioDacTest, JigTestPassesAGoodUnitOnAGoodJig) {
    OnJigStation();
    context.EL = kStatusWarning;
    EXPECT_EQ(0, TestDIOJig(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("8 tests passed", context.Msg);
}

TEST_F(DioDacTest, JigTestStopsAtTheFirstFailingStep) {
    struct Case {
        const char* label;
        std::function<void(sim::K5Parts&)> fault;
        const char* msg;
    };
    const Case cases[] = {
        {"no jig: port 1 line 7 floats high",
         [](sim::K5Parts& parts) { parts.jig.SetAttached(false); }, "All input: 0x00070FFF"},
        {"port 1 line 1 stuck high",
         [](sim::K5Parts& parts) { parts.dio.SetLineStuck(9, sim::DioStuck::kHigh); },
         "E/C/M 0,2,4 output low: 0x00000043"},
        {"jig wire between port 3 lines 0 and 1 open",
         [](sim::K5Parts& parts) { parts.jig.SetWireBroken(20, 21, true); },
         "E/C/M 0,2,4 output high: 0x00060F7F"},
        {"port 1 lines 6 and 7 shorted", [](sim::K5Parts& parts) { parts.dio.ShortLines(14, 15); },
         "All input: 0x00070F3F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own unit and handle so faults cannot carry over; the fixture's handle
        // is restored after the loop.
        sim::K5Model unit{&env};
        sim::ModelTransport unitTransport{&unit};
        ASSERT_EQ(0, qdm::OpenTransport(&unitTransport, &context.handle));
        unit.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
        unit.With(c.fault);
        context.options = kCalibrationStationOptions;
        EXPECT_EQ(1, TestDIOJig(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        QDM_Close(context.handle);
    }
    context.handle = context.usbHandle;
}

TEST_F(DioDacTest, JigTestReadFailureIsFatal) {
    OnJigStation();
    // Transaction 4 is the fourth jig step's single transaction.
    DropRequest(4);
    EXPECT_EQ(1, TestDIOJig(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
}

TEST_F(DioDacTest, DacTestPassesAGoodUnit) {
    OnJigStation();
    EXPECT_EQ(0, TestDAC(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("All tests passed.", context.Msg);
    // Left as the stream check expects them: 0xC000 on output 0, 0x2000 on output 1.
    EXPECT_EQ(0xC000u, model.With([&](sim::K5Parts& parts) { return parts.analog.DacCode(0); }));
    EXPECT_EQ(0x2000u, model.With([&](sim::K5Parts& parts) { return parts.analog.DacCode(1); }));
}

TEST_F(DioDacTest, DacMeansAreJudgedOnInclusiveBounds) {
    // Transfers (codes per volt, offset codes) that put a mean on a bound or past it.
    const double slope13200 = 13200.0;
    // 0xC000 - 0x2000 = 40960 codes. An offset of 8192 - 0.625 * slopeSpan puts 0x2000 at 0.625 V
    // and 0xC000 at 0.625 + 3.25 = 3.875 V.
    const double slopeSpan = 40960.0 / 3.25;  // 0x2000 and 0xC000 3.25 V apart
    struct Case {
        const char* label;
        int dac;
        double codesPerVolt;
        double offset;
        int32_t status;
        const char* msg;
    };
    // Cases that land exactly on a bound pass, which shows the windows are inclusive. In "DAC0
    // 0xC000 high", (49152 - 100) / 12000 gives 4.088 V, above phase 2's 3.875 limit.
    const Case cases[] = {
        {"DAC0 0x2000 at 0.5", 0, slopeSpan, 8192 - 0.5 * slopeSpan, kStatusPassed,
         "All tests passed."},
        {"DAC0 0x2000 at 0.75", 0, slope13200, 8192 - 0.75 * 13200, kStatusPassed,
         "All tests passed."},
        {"DAC0 0x2000 at 0.49", 0, slope13200, 8192 - 0.49 * 13200, kStatusFatal,
         "DAC0 0x2000 Error: 0.490, "},
        {"DAC1 0xC000 at 3.625", 1, slope13200, 49152 - 3.625 * 13200, kStatusPassed,
         "All tests passed."},
        {"DAC1 0xC000 at 3.875", 1, slopeSpan, 8192 - 0.625 * slopeSpan, kStatusPassed,
         "All tests passed."},
        {"DAC1 0xC000 at 3.6", 1, slope13200, 49152 - 3.6 * 13200, kStatusFatal,
         "DAC1 0xC000 Error: 3.600, "},
        {"DAC0 0xC000 high", 0, 12000.0, 100.0, kStatusFatal, "DAC0 0xC000 Error: 4.088, "},
        {"DAC1 0x2000 at 0.45", 1, slopeSpan, 8192 - 0.45 * slopeSpan, kStatusFatal,
         "DAC1 0x2000 Error: 0.450, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::K5Model unit{&env};
        sim::ModelTransport unitTransport{&unit};
        ASSERT_EQ(0, qdm::OpenTransport(&unitTransport, &context.handle));
        unit.SetIdealAnalog();
        unit.With([&](sim::K5Parts& parts) {
            parts.jig.SetAttached(true);
            parts.analog.SetDacTransfer(c.dac, c.codesPerVolt, c.offset);
        });
        context.options = kCalibrationStationOptions;
        TestDAC(&context);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        QDM_Close(context.handle);
    }
    context.handle = context.usbHandle;
}

TEST_F(DioDacTest, DacTestWithoutLoopBackAndOnReadFailure) {
    context.options = kCalibrationStationOptions;  // but no jig attached: inputs read 0 V
    // With no loop-back every input reads 0 V, below phase 1's 0.5 V floor, so input 0 fails
    // first.
    EXPECT_EQ(1, TestDAC(&context));
    EXPECT_STREQ("DAC0 0x2000 Error: 0.000, ", context.Msg);
    OnJigStation();
    for (int32_t at : {1, 2, 5, 6}) {  // the two setups, the first two readings
        SCOPED_TRACE(at);
        DropRequest(at);
        EXPECT_EQ(1, TestDAC(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    }
}

TEST_F(DioDacTest, AnalogTestPassesAGoodUnitWithoutAMessageOfItsOwn) {
    OnJigStation();
    CopyText(context.Msg, "earlier text");
    EXPECT_EQ(0, TestAnalog(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("earlier text", context.Msg);
}

// 8 rows times 3 transactions is 24, so the misses on output 0's rows do not stop the later rows.
TEST_F(DioDacTest, AnalogTestMeasuresEveryRowAndReportsFailureOnce) {
    OnJigStation();
    // DAC0 1 % weak: the 4 V and 0.4 V rows of output 0 miss, the small ones pass.
    model.With([&](sim::K5Parts& parts) { parts.analog.SetDacTransfer(0, 13200.0 * 1.01, 100.0); });
    EXPECT_EQ(1, TestAnalog(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_EQ(24u, model.Counters().feedback);  // output, setup and reading per row
}

TEST_F(DioDacTest, AnInputReadingNaNFailsTheDacAndAnalogTests) {
    OnJigStation();
    sim::K5Faults faults;
    faults.nanVoltsInput = 1;
    faults.nanVoltsAt = 16;  // the last reading of phase 1's mean of input 1
    model.SetFaults(faults);
    // A NaN in the sum makes the mean NaN, which fails the negated window check and prints as nan.
    EXPECT_EQ(1, TestDAC(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("DAC1 0xC000 Error: nan, ", context.Msg);

    // One row (output 1 at 0.4 V) reads NaN: the test fails and measures every row.
    faults.nanVoltsAt = 2;
    model.SetFaults(faults);
    model.ResetCounters();
    EXPECT_EQ(1, TestAnalog(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_EQ(24u, model.Counters().feedback);
}

TEST_F(DioDacTest, AnalogTestWithoutJigAndOnFailures) {
    // Without the jig, not one transaction reaches the device.
    EXPECT_EQ(0, TestAnalog(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("w/o Jig test not implemented", context.Msg);
    EXPECT_EQ(0u, model.Counters().feedback);

    OnJigStation();
    // A lost output write would leave its row reading the idle output: it is a
    // communication failure like a lost setup or read, and no row after it runs.
    for (int32_t at : {1, 2}) {
        SCOPED_TRACE(at);
        model.ResetCounters();
        DropRequest(at);
        EXPECT_EQ(1, TestAnalog(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
        // The dropped transaction is not counted, so at - 1 transactions completed before it.
        EXPECT_EQ(static_cast<uint32_t>(at - 1), model.Counters().feedback);
    }
}

TEST_F(DioDacTest, DioOperationPassesAGoodUnitSilently) {
    context.EL = kStatusWarning;
    CopyText(context.Msg, "earlier text");
    EXPECT_EQ(0, TestDIOOperation(&context));
    EXPECT_EQ(kStatusWarning, context.EL);
    EXPECT_STREQ("earlier text", context.Msg);
    // Pass 1 takes four transactions per step and pass 2 three, so one port sequence is 20 × 7 =
    // 140. 23 × 4 sequences give 12880, and pass 2's 2 ms waits add up to 3680 ms.
    EXPECT_EQ(23u * 4u * 140u, model.Counters().feedback);
    EXPECT_EQ(23 * 4 * 20 * 2, env.totalSleptMs);
}

TEST_F(DioDacTest, DioOperationDoesNothingOnAJigStation) {
    OnJigStation();
    EXPECT_EQ(0, TestDIOOperation(&context));
    EXPECT_EQ(0u, model.Counters().transactions);
}

TEST_F(DioDacTest, DioOperationReportsTheFirstMismatch) {
    struct Case {
        const char* label;
        std::function<void(sim::K5Parts&)> fault;
        const char* msg;
    };
    // The faulty lines are numbered 17, 1 and 2, and 22 across ports. Step 0 expects 0x00 and
    // steps 2 and 3 drive 0x02 and 0x04; only the first mismatch, in round 1, is reported.
    const Case cases[] = {
        {"port 2 line 1 stuck high",
         [](sim::K5Parts& parts) { parts.dio.SetLineStuck(17, sim::DioStuck::kHigh); },
         "DIO port 2, round 1, pass 1, step 0: 0x02 read, 0x00 expected"},
        {"port 0 lines 1 and 2 shorted", [](sim::K5Parts& parts) { parts.dio.ShortLines(1, 2); },
         "DIO port 0, round 1, pass 1, step 2: 0x00 read, 0x02 expected"},
        {"port 3 line 2 stuck low",
         [](sim::K5Parts& parts) { parts.dio.SetLineStuck(22, sim::DioStuck::kLow); },
         "DIO port 3, round 1, pass 1, step 3: 0x00 read, 0x04 expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        model.With([&](sim::K5Parts& parts) { parts.dio.ClearFaults(); });
        model.With(c.fault);
        context.EL = kStatusPassed;
        EXPECT_EQ(1, TestDIOOperation(&context));
        EXPECT_EQ(kStatusError, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

TEST_F(DioDacTest, DioOperationCommFailureEndsOnlyItsPortSequence) {
    DropRequest(3);
    EXPECT_EQ(1, TestDIOOperation(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    // Transaction 3 ends port 0's first sequence after two counted transactions, and the other 91
    // sequences run in full: 2 + 91 × 140.
    EXPECT_EQ(2u + (23u * 4u - 1u) * 140u, model.Counters().feedback);
}

}  // namespace
}  // namespace qdt
