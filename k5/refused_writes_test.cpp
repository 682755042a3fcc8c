// A K5 test whose register write the unit refuses fails with the unit's code
// instead of going on as if the write had been taken.
#include "dravlekm/QDM.h"
#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

class RefusedWriteTest : public testing_util::SimulatedK5Test {
  protected:
    // The attached jig, the Max edition and start-up settings that are not factory ones put the
    // unit where the listed writes are made; with factory settings TestStartupDAQSettings would
    // pass without writing register 49004.
    void SetUp() override {
        SimulatedK5Test::SetUp();
        model.With([&](sim::K5Parts& parts) {
            parts.jig.SetAttached(true);
            parts.identity.SetEdition(true, false);
            parts.settings.SetStartupSettingsFactory(false);
        });
    }
};

TEST_F(RefusedWriteTest, EachFailsItsTestWithTheUnitsCode) {
    struct Case {
        const char* what;
        int (*test)(TestContext*);
        int32_t refuseRegister;
        int32_t refuseFrom;
    };
    const Case cases[] = {
        {"Open Dravlek: the stream off", TestOpenDravlek, 4990, 1},
        {"Open Dravlek: the jig source at 0 V", TestOpenDravlek, 30014, 1},
        // Without the check the search steps on a level never set, 65001 times.
        {"Self Diagnostic: the chain source level", TestSelfDiagnostic, 30014, 1},
        {"Self Diagnostic: a later level of the search", TestSelfDiagnostic, 30014, 3},
        {"Self Diagnostic: the chain source path", TestSelfDiagnostic, 2005, 1},
        {"Self Diagnostic: the path put back", TestSelfDiagnostic, 2005, 3},
        {"Temperature Sensor: analog enable", TestTemperatureSensor, 48005, 1},
        {"DAC Test: a DAC code", TestDAC, 51002, 2},
        {"Analog test: an output value", TestAnalog, 1000, 1},
        {"Startup DAQ Settings: the factory settings command", TestStartupDAQSettings, 49004, 1},
        {"System Time: the clock set", TestSystemTime, 61504, 1},
        {"Reset: the soft reset", TestReset, 61994, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a closed handle; TestOpenDravlek opens the device itself, and
        // every other test gets it opened here.
        if (context.handle > 0) QDM_Close(context.handle);
        context.handle = 0;
        context.usbHandle = 0;
        if (c.test != TestOpenDravlek) OpenDevice();
        // Calibration options and isMax reach the option-gated writes: factory settings are
        // restored and the clock is set only under those options, and the clock only on a Max
        // unit.
        context.options = kCalibrationStationOptions;
        context.isMax = true;
        sim::K5Faults faults;
        faults.refuseWriteRegister = c.refuseRegister;
        faults.refuseWriteFrom = c.refuseFrom;
        model.SetFaults(faults);
        // EL starts as running and Msg empty, so the checks below see what the test itself set,
        // not a previous case's result.
        context.EL = kStatusRunning;
        context.Msg[0] = '\0';
        EXPECT_EQ(1, c.test(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        // 1300 + 3: the unit's "illegal data value".
        EXPECT_STREQ("Comm Error: (1303)", context.Msg);
        // Clears the fault so the next case's OpenDevice and its earlier writes go through.
        model.SetFaults(sim::K5Faults{});
    }
}

}  // namespace
}  // namespace qdt
