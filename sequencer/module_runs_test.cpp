// Whole runs through the runner with the real module catalogues, in-process
// against the simulated units: what only the top of the stack can show (the
// run's order and its Fatal rule with the real tests; the reporting runs are in
// module_reports_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/transport.h"
#include "platform/fake_platform.h"
#include "platform/fake_serial.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"
#include "sequencer/runner.h"
#include "sim/k6_model.h"
#include "sim/meter_model.h"
#include "sim/model_transport.h"

namespace qdt {
namespace {

// --- K5 ---

using K5RunTest = testing_util::SimulatedK5Test;

TEST_F(K5RunTest, NoDeviceEndsTheRunAtOpenDravlek) {
    transports.usb = nullptr;
    const char* saved = std::getenv("QDM_USB_ENDPOINT");
    const std::string endpoint = saved != nullptr ? saved : "";
    unsetenv("QDM_USB_ENDPOINT");
    TestRunner runner(&platform, kFunctionalStationOptions);
    runner.Run();
    if (saved != nullptr) setenv("QDM_USB_ENDPOINT", endpoint.c_str(), 1);
    EXPECT_EQ(kStatusPassed, runner.results[0].status);
    EXPECT_EQ(kStatusFatal, runner.results[1].status);
    EXPECT_STREQ("No Dravleks found (1227)", runner.results[1].detail);
    EXPECT_EQ(kStatusNotRun, runner.results[2].status);  // Firmware Version never ran
    EXPECT_FALSE(runner.Passed());
}

// --- K6 ---

// The simulated K6 behind the library's USB open, the simulated meter on a
// fake "COM1", and a fake clock.
class K6RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transports.usb = &transport;
        qdm::Initialise(qdm_test::LendingOptions(&transports, &env));
        serial.Attach("COM1", &meter);
        meter.SetLevelSource([this] { return model.MeterInputVolts(); });
    }
    void TearDown() override { qdm::Initialise(qdm::LibraryOptions{}); }

    FakeEnv env;
    sim::K6Model model;
    sim::ModelTransport transport{&model};
    qdm_test::LentTransports transports;
    sim::MeterModel meter{&env};
    FakeSerialSystem serial;
    Platform platform = PlatformWith(&env, nullptr, &serial);
};

TEST_F(K6RunTest, K6StationRunsBothTests) {
    TestRunner runner(&platform, kCalibrationStationOptions, kK6ModuleId);
    ASSERT_EQ(2, runner.context.testCount);
    runner.Run();
    EXPECT_TRUE(runner.Passed()) << env.console;
    EXPECT_STREQ("Dravlek K6 Found", runner.results[0].detail);
    EXPECT_STREQ("Cal Complete", runner.results[1].detail);
    if (runner.context.handle > 0) QDM_Close(runner.context.handle);
}

}  // namespace
}  // namespace qdt
