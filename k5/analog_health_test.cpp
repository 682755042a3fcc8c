// Analog health tests against the simulated K5 and its jig.
#include <cmath>
#include <string>

#include "base/text.h"
#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

constexpr int kChainInput = 8;

// Each test starts on an opened simulated unit with ideal analog levels, the jig attached and
// calibration-station options. Those options carry both the jig bit and the calibration-run bit,
// as the supply and temperature cases show. So TestSelfDiagnostic runs both chain rounds,
// TestVsAndCurrent gets past "Test Jig Required.", and the tighter calibration limits apply unless
// a test changes context.options.
class AnalogHealthTest : public testing_util::SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        OpenDevice();
        model.SetIdealAnalog();  // exact levels for the bounds checked here
        model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
        context.options = kCalibrationStationOptions;
        // The jig constants as Read Test Jig Info leaves them for the default jig.
        const double constants[6] = {sim::kDefaultRailPlusDivider, sim::kDefaultRailMinusDivider,
                                     sim::kDefault200uAResistor,   sim::kDefault10uAResistor,
                                     sim::kDefaultSupplyShunt,     sim::kDefaultBiasShunt};
        // The order matters to the code under test: TestVmux multiplies by entries 0 and 1 (Vm+
        // and Vm-), and TestVsAndCurrent divides by entry 4 (the supply shunt).
        for (int i = 0; i < 6; ++i) context.jigValues[i] = static_cast<float>(constants[i]);
    }
    // The at-th request from now on (counting from 1) loses the connection. The code under test
    // reports this through its communication-failure path, which the tests see as "Comm Error:
    // (1230)" with EL fatal.
    void DropRequest(int32_t at) {
        sim::K5Faults faults;
        faults.dropConnectionAt = at;
        model.SetFaults(faults);
    }
    // The gain factor that makes the chain input read the raw value raw at a
    // chain level (volts on the input) on a range.
    static double GainForRaw(uint32_t raw, double inputVolts, int rangeCode) {
        // The volts per count shrink tenfold with each range code. The raw value is turned into
        // counts, centred by kAdcCenterCounts, converted to volts and divided by the input volts,
        // giving the gain the model needs to produce exactly that raw value.
        const double voltsPerCount = sim::kAdcVoltsPerCount / std::pow(10.0, rangeCode);
        return (raw / sim::kAdcRawPerCount - sim::kAdcCenterCounts) * voltsPerCount / inputVolts;
    }
    // Chain input level at the start of each round's search.
    static double Round1Start() { return 0.5f; }
    // The cast keeps the float rounding of the 1.12f level that ChainRound writes to the jig
    // source; only round 2's start is divided by the jig chain divider.
    static double Round2Start() { return static_cast<double>(1.12f) / sim::kJigChainDivider; }
};

// Code 2950 gets the oscillator message with the code in parentheses, and any other nonzero code
// gets the generic one. Both return before the chain rounds.
TEST_F(AnalogHealthTest, DiagnosticCodesAreFatal) {
    struct Case {
        uint16_t code;
        const char* msg;
    };
    const Case cases[] = {{2950, "Main OSC Failure. (2950)"}, {5, "Diagnostic code: 5"}};
    for (const Case& c : cases) {
        model.With([&](sim::K5Parts& parts) { parts.analog.SetDiagnosticCode(c.code); });
        EXPECT_EQ(1, TestSelfDiagnostic(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// Without the jig bit the test stops after the single diagnostic read (one feedback request), with
// no holding reads or multiple writes. The counts also show that the code read is not a holding
// read.
TEST_F(AnalogHealthTest, WithoutTheJigOnlyTheCodeIsRead) {
    context.options = kFunctionalStationOptions;
    EXPECT_EQ(0, TestSelfDiagnostic(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("No problems detected.", context.Msg);
    const sim::K5Counters c = model.Counters();
    EXPECT_EQ(1u, c.feedback);
    EXPECT_EQ(0u, c.readHolding + c.writeMultiple);
}

// Request 1 is the diagnostic code read, so nothing after it is tried.
TEST_F(AnalogHealthTest, DiagnosticReadFailureIsFatal) {
    DropRequest(1);
    EXPECT_EQ(1, TestSelfDiagnostic(&context));
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    EXPECT_EQ(kStatusFatal, context.EL);
}

// Round 2 leaves the select at 0, so a level of 1 here proves the final restore write to
// kChainRound1Select ran.
TEST_F(AnalogHealthTest, GoodChainSettlesAndPassesAllSixGains) {
    EXPECT_EQ(0, TestSelfDiagnostic(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("No problems detected.", context.Msg);
    EXPECT_EQ(1, model.With([&](sim::K5Parts& parts) {
        return parts.dio.LineLevel(sim::kJigChainSelectLine);
    }));  // select left at 1
}

TEST_F(AnalogHealthTest, ReadingsOnTheWindowEdgesAreInside) {
    struct Case {
        uint32_t round1Raw;
        uint32_t round2Raw;
        uint32_t readings;  // chain reads in all: searches plus six gain checks
    };
    const Case cases[] = {
        {12587008, 12578816, 8},  // both edges: each search ends on its first reading
        {12578816, 12587008, 8},
        {12587009, 12578815, 10},  // just outside: one more step each
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.round1Raw);
        model.With([&](sim::K5Parts& parts) {
            parts.analog.SetAnalogGain(kChainInput, 1, GainForRaw(c.round1Raw, Round1Start(), 1));
            parts.analog.SetAnalogGain(kChainInput, 2, GainForRaw(c.round2Raw, Round2Start(), 2));
        });
        model.ResetCounters();
        EXPECT_EQ(0, TestSelfDiagnostic(&context));
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_EQ(c.readings, model.Counters().readHolding);
    }
}

// The failure test is |raw - expected| > 524288, so an offset of exactly ±524288 passes. The
// message is the check's text, which ends in a space, plus " %X", hence the double space. For
// 8985664 (0x891C40) + 524289 that gives 911C41, and for - 524289 it gives 811C3F.
TEST_F(AnalogHealthTest, GainReadingsUpToTheToleranceAwayPass) {
    struct Case {
        int64_t offset;  // from the expected 8985664 of round 1 at 10 V
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {524288, kStatusPassed, "No problems detected."},
        {-524288, kStatusPassed, "No problems detected."},
        {524289, kStatusFatal, "Gain error, Round 1, 10V,  911C41"},
        {-524289, kStatusFatal, "Gain error, Round 1, 10V,  811C3F"},
    };
    // Round 1 settles on its first reading, so the level stays at 0.5 V.
    model.With([&](sim::K5Parts& parts) {
        // 12582912 is the midpoint of the search window, so round 1's search reads once and the
        // range-0 gain below can assume the unchanged start level.
        parts.analog.SetAnalogGain(kChainInput, 1, GainForRaw(12582912, Round1Start(), 1));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The range-0 check is the first of round 1, so a failing offset stops the test there,
        // before any other gain is read.
        const uint32_t raw = static_cast<uint32_t>(8985664 + c.offset);
        model.With([&](sim::K5Parts& parts) {
            parts.analog.SetAnalogGain(kChainInput, 0, GainForRaw(raw, Round1Start(), 0));
        });
        TestSelfDiagnostic(&context);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

TEST_F(AnalogHealthTest, AGainFaultFailsItsOwnCheckWithTheReading) {
    struct Case {
        int rangeCode;
        double gain;
        const char* prefix;
    };
    const Case cases[] = {
        {0, 3.0, "Gain error, Round 1, 10V,  "},
        {3, 0.1, "Gain error, Round 2, 0.01V,  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // A fresh unit per case keeps one case's gain fault out of the next. The second case's
        // range 3 is used only by round 2's last check, so everything before that check has to
        // pass.
        sim::K5Model unit{&env};
        sim::ModelTransport unitTransport{&unit};
        ASSERT_EQ(0, qdm::OpenTransport(&unitTransport, &context.handle));
        unit.With([&](sim::K5Parts& parts) {
            parts.jig.SetAttached(true);
            parts.analog.SetAnalogGain(kChainInput, c.rangeCode, c.gain);
        });
        EXPECT_EQ(1, TestSelfDiagnostic(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        char hex[16];
        FormatText(hex, sizeof hex, "%X", unit.With([&](sim::K5Parts& parts) {
            return parts.calibration.ObservedRaw(kChainInput);
        }));
        // The expected hex is whatever raw value the model says the chain input produced, not a
        // number fixed in the test.
        EXPECT_EQ(std::string(c.prefix) + hex, context.Msg);
        QDM_Close(context.handle);
    }
    // Each case's transport is closed above, so the context is pointed back at its usbHandle.
    context.handle = context.usbHandle;
}

// SearchChainLevel counts readings from 1 and gives up only after taking reading 65001 (readings >
// 65000). So there are 65001 holding reads and 65001 waits of 20 ms, 1300020 ms in all. The
// message ends in " 0" because ReportChainNotResponding always appends 0 in hex.
TEST_F(AnalogHealthTest, ChainThatNeverSettlesStopsAfter65001Readings) {
    model.With([&](sim::K5Parts& parts) { parts.analog.SetChainSourceDead(true); });
    EXPECT_EQ(1, TestSelfDiagnostic(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Analog test chain not responding.. 0", context.Msg);
    EXPECT_EQ(65001u, model.Counters().readHolding);
    EXPECT_EQ(65001 * 20, env.totalSleptMs);
}

// 4.2 is an inclusive minimum, and 5.5 an inclusive maximum. A calibration run raises the minimum
// to 4.7 with its own message. Below 4.2 the plain "too low" message wins on both stations,
// because that check comes first. The current comes out at 0.150 A because the shunt voltage is
// divided by the matching jig shunt constant.
TEST_F(AnalogHealthTest, SupplyLimitsDependOnTheStation) {
    struct Case {
        double vs;
        uint32_t options;
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {4.2, kOptionTestJig, kStatusPassed, "Vs: 4.200V, Is: 0.150A"},
        {4.2, kCalibrationStationOptions, kStatusFatal, "Vs too low to Cal: 4.200"},
        {4.19, kOptionTestJig, kStatusFatal, "Vs too low: 4.190"},
        {4.19, kCalibrationStationOptions, kStatusFatal, "Vs too low: 4.190"},
        {4.5, kOptionTestJig, kStatusPassed, "Vs: 4.500V, Is: 0.150A"},
        {4.5, kCalibrationStationOptions, kStatusFatal, "Vs too low to Cal: 4.500"},
        {4.7, kCalibrationStationOptions, kStatusPassed, "Vs: 4.700V, Is: 0.150A"},
        {5.5, kCalibrationStationOptions, kStatusPassed, "Vs: 5.500V, Is: 0.150A"},
        {5.51, kCalibrationStationOptions, kStatusFatal, "Vs too high: 5.510"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) { parts.analog.SetSupply(c.vs, 0.15); });
        context.options = c.options;
        TestVsAndCurrent(&context);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// NaN fails the negated comparisons: a NaN supply reads as "Vs too low". A NaN internal
// temperature is only a warning on a functional station, which returns 0, but fatal as "Int Temp:
// " in a calibration run. rfind(prefix, 0) == 0 checks that the message starts with the prefix.
TEST_F(AnalogHealthTest, ReadingsThatAreNotNumbersFail) {
    model.With([&](sim::K5Parts& parts) { parts.analog.SetSupply(std::nan(""), 0.15); });
    EXPECT_EQ(1, TestVsAndCurrent(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_EQ(0, std::string(context.Msg).rfind("Vs too low: ", 0)) << context.Msg;

    model.With([&](sim::K5Parts& parts) { parts.analog.SetTemperatures(std::nan(""), 298.15); });
    context.options = kFunctionalStationOptions;
    TestTemperatureSensor(&context);
    EXPECT_EQ(kStatusWarning, context.EL);
    context.options = kCalibrationStationOptions;
    TestTemperatureSensor(&context);
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_EQ(0, std::string(context.Msg).rfind("Int Temp: ", 0)) << context.Msg;
}

// Both rails are always formatted, so a NaN rail prints as "nan" next to the good one. The
// external sensor is judged only because these options include the jig and calibration-run bits,
// and Int Temp passes first.
TEST_F(AnalogHealthTest, AnInputReadingNaNFailsTheRailsAndTheExternalSensor) {
    struct Case {
        int32_t input;
        int (*test)(TestContext*);
        const char* msg;
    };
    const Case cases[] = {
        {13, TestVmux, "Vm+: nanV, Vm-: -12.500V"},
        {12, TestVmux, "Vm+: 12.500V, Vm-: nanV"},
        {5, TestTemperatureSensor, "Ext Temp: nanK, 290.00 to 308.00 required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        sim::K5Faults faults;
        faults.nanVoltsInput = c.input;
        faults.nanVoltsEvery = true;
        model.SetFaults(faults);
        EXPECT_EQ(1, c.test(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// The current shown is the shunt reading divided by jigValues[4], which gives 0.42 A back here.
TEST_F(AnalogHealthTest, SupplyCurrentIsTheShuntVoltageOverTheJigShunt) {
    model.With([&](sim::K5Parts& parts) { parts.analog.SetSupply(5.0, 0.42); });
    EXPECT_EQ(0, TestVsAndCurrent(&context));
    EXPECT_STREQ("Vs: 5.000V, Is: 0.420A", context.Msg);
}

// Without the jig the test returns before any request. Requests 1 to 4 are the supply configure,
// its read, the shunt configure and its read, and each failure ends the same way.
TEST_F(AnalogHealthTest, SupplyTestNeedsTheJigAndReportsReadFailures) {
    context.options = kFunctionalStationOptions;
    EXPECT_EQ(1, TestVsAndCurrent(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Test Jig Required.", context.Msg);
    EXPECT_EQ(0u, model.Counters().feedback);

    context.options = kCalibrationStationOptions;
    for (int32_t at = 1; at <= 4; ++at) {
        SCOPED_TRACE(at);
        DropRequest(at);
        EXPECT_EQ(1, TestVsAndCurrent(&context));
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    }
}

// The limits are 11 to 14 V and -14 to -11 V, all inclusive. Both values are shown whatever the
// status, and the return value follows EL.
TEST_F(AnalogHealthTest, RailsAreJudgedOnInclusiveBoundsAndBothAlwaysShown) {
    struct Case {
        double plus;
        double minus;
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {12.5, -12.5, kStatusPassed, "Vm+: 12.500V, Vm-: -12.500V"},
        {11.0, -14.0, kStatusPassed, "Vm+: 11.000V, Vm-: -14.000V"},
        {14.0, -11.0, kStatusPassed, "Vm+: 14.000V, Vm-: -11.000V"},
        {10.99, -12.5, kStatusFatal, "Vm+: 10.990V, Vm-: -12.500V"},
        {12.5, -14.01, kStatusFatal, "Vm+: 12.500V, Vm-: -14.010V"},
        {14.01, -10.99, kStatusFatal, "Vm+: 14.010V, Vm-: -10.990V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) { parts.analog.SetRails(c.plus, c.minus); });
        EXPECT_EQ(c.status == kStatusPassed ? 0 : 1, TestVmux(&context));
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// The model's jig constants and the context multipliers change together, so the product still
// comes to the nominal 12.5 V. This shows TestVmux scales by jigValues 0 and 1.
TEST_F(AnalogHealthTest, RailsScaleByTheJigMultipliers) {
    const double constants[6] = {5.0, 2.5, 20000.0, 50000.0, 0.1, 100000.0};
    model.With([&](sim::K5Parts& parts) { parts.jig.SetConstants(constants); });
    context.jigValues[0] = 5.0;
    context.jigValues[1] = 2.5;
    EXPECT_EQ(0, TestVmux(&context));
    EXPECT_STREQ("Vm+: 12.500V, Vm-: -12.500V", context.Msg);
}

// Tex is printed only with the jig bit and judged only in calibration runs. Outside calibration,
// 280 to 315 K is checked for a warning only, and the message is left as is. In calibration both
// sensors need 290 to 308 K, inclusive, and the internal sensor is judged first, as in the 289/320
// case.
TEST_F(AnalogHealthTest, TemperatureLimitsDependOnTheStation) {
    struct Case {
        double tin;
        double tex;
        uint32_t options;
        int32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {300, 320, kCalibrationStationOptions, kStatusFatal,
         "Ext Temp: 320.00K, 290.00 to 308.00 required"},
        {300, 320, kOptionTestJig, kStatusPassed, "Tin: 300.00K, Tex: 320.00K"},
        {300, 320, kFunctionalStationOptions, kStatusPassed, "Tin: 300.00K"},
        {316, 298.15, kFunctionalStationOptions, kStatusWarning, "Tin: 316.00K"},
        {279, 298.15, kFunctionalStationOptions, kStatusWarning, "Tin: 279.00K"},
        {315, 298.15, kFunctionalStationOptions, kStatusPassed, "Tin: 315.00K"},
        {289, 320, kCalibrationStationOptions, kStatusFatal,
         "Int Temp: 289.00K, 290.00 to 308.00 required"},
        {308, 290, kCalibrationStationOptions, kStatusPassed, "Tin: 308.00K, Tex: 290.00K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) { parts.analog.SetTemperatures(c.tin, c.tex); });
        context.options = c.options;
        TestTemperatureSensor(&context);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// Requests 2 to 5 are the internal configure, the internal read, and the external configure and
// read. At 4 and 5 the Tin text has already been written, yet the message ends up as the comm
// error.
TEST_F(AnalogHealthTest, TemperatureFailuresAreFatalThePowerWriteToo) {
    // Request 1 is the write to 48005: a unit that refuses it converts nothing.
    for (int32_t at = 1; at <= 5; ++at) {
        SCOPED_TRACE(at);
        DropRequest(at);
        EXPECT_EQ(1, TestTemperatureSensor(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    }
}

}  // namespace
}  // namespace qdt
