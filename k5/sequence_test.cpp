// A good unit passes every settings, jig, analog and digital test that a station
// build selects, run in catalogue order after Open Dravlek against the simulated
// K5: the functional station (no jig), the calibration station (jig) and the
// short catalogue with and without the jig.
#include <string>

#include "k5/catalogue.h"
#include "k5/test_functions.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

const TestFunction kDeviceTests[] = {
    TestStartupDAQSettings, TestDeviceName,     TestSystemTime,   TestReset,  TestCheckSDCard,
    TestReadTestJigInfo,    TestSelfDiagnostic, TestVsAndCurrent, TestVmux,   TestTemperatureSensor,
    TestDIOShort,           TestDIOJig,         TestDAC,          TestAnalog, TestDIOOperation,
};

bool IsDeviceTest(TestFunction f) {
    for (TestFunction t : kDeviceTests) {
        if (t == f) return true;
    }
    return false;
}

class GoodUnitTest : public testing_util::SimulatedK5Test {
  protected:
    // Runs Open Dravlek and then the device tests the catalogue selects for the
    // options; every one must pass. Returns how many ran.
    int RunStation(const TestEntry* catalogue, uint32_t options) {
        context.options = options;
        context.serialNumber = 450012345;
        EXPECT_EQ(0, TestOpenDravlek(&context));
        EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
        TestResult results[kMaxTests];
        const int32_t count = SelectTests(catalogue, options, results);
        int ran = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (!IsDeviceTest(results[i].function)) continue;
            context.EL = kStatusPassed;  // as a passing test before it leaves it
            results[i].function(&context);
            EXPECT_EQ(kStatusPassed, context.EL) << results[i].name << ": " << context.Msg;
            ++ran;
        }
        return ran;
    }
    void MaxUnit() {
        model.With([&](sim::K5Parts& parts) {
            parts.identity.SetEdition(true, false);
            parts.identity.SetSdCardInserted(true);
            parts.settings.SetClockOffset(-3);
        });
    }
};

TEST_F(GoodUnitTest, PassesOnTheFunctionalStation) {
    MaxUnit();
    EXPECT_EQ(6, RunStation(kK5Catalogue, kFunctionalStationOptions));
}

TEST_F(GoodUnitTest, PassesOnTheCalibrationStationWithItsJig) {
    MaxUnit();
    model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
    EXPECT_EQ(12, RunStation(kK5Catalogue, kCalibrationStationOptions));
    EXPECT_STREQ("Soft reset issued", context.Msg);
}

TEST_F(GoodUnitTest, PassesTheShortCatalogueWithAndWithoutJig) {
    EXPECT_EQ(2, RunStation(kK5ShortCatalogue, kOptionShortCatalogue));
    model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
    EXPECT_EQ(2, RunStation(kK5ShortCatalogue, kOptionShortCatalogue | kOptionTestJig));
}

}  // namespace
}  // namespace qdt
