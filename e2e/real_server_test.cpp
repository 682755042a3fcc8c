// The calibration station against the production test server (qdts-server)
// instead of the simulated one: two units in a row, with the bench stopped and
// started again between them, get different serials and MACs, and both runs
// are in the server's unit history.
#include <gtest/gtest.h>

#include <string>

#include "e2e/bench_run_test_util.h"

namespace e2e {
namespace {

class RealServerTest : public ::testing::Test {
  protected:
    // One unit, fresh from assembly, through the calibration station on a
    // bench of its own that uses the server's data directory.
    StationRun RunUnit(const std::string& name) {
        sim::Scenario scenario;
        std::string error;
        EXPECT_EQ(0, sim::LoadScenario(ScenarioPath("good-unit"), &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/" + name;
        config.realServerProgram = std::string(QDTEST_BUILD_DIR) + "/qdts-server";
        config.realServerData = dir + "/qdts-data";
        sim::Bench bench;
        EXPECT_EQ(0, bench.Start(config, scenario, &error)) << error;
        StationRun run =
            RunStation("qdtest-calibration", bench, config.workDir, kRunTimeoutSeconds);
        bench.Stop();
        EXPECT_TRUE(run.finished);
        return run;
    }

    std::string dir = FreshDirectory("RealServerTest");
};

TEST_F(RealServerTest, TwoUnitsInARowGetTheirOwnValuesAndBothAreRecorded) {
    const StationRun first = RunUnit("first");
    const StationRun second = RunUnit("second");
    for (const StationRun* run : {&first, &second}) {
        EXPECT_EQ("** Passed **", run->overall) << run->console.substr(run->console.size() - 3000);
        ASSERT_NE(nullptr, run->Row("Report Test Results"));
        EXPECT_EQ("Passed", run->Row("Report Test Results")->status);
        EXPECT_EQ("Passed", run->Row("Report Calibraion")->status);
    }
    ASSERT_NE(nullptr, first.Row("Serial Number"));
    EXPECT_EQ("New Serial: 450010002", first.Row("Serial Number")->detail);
    EXPECT_EQ("MAC Written: 5A.1D.40.00.20.01", first.Row("Ethernet MAC")->detail);
    // The restarted bench's server remembers what it handed out.
    EXPECT_EQ("New Serial: 450010003", second.Row("Serial Number")->detail);
    EXPECT_EQ("MAC Written: 5A.1D.40.00.20.02", second.Row("Ethernet MAC")->detail);

    const std::string admin =
        std::string(QDTEST_BUILD_DIR) + "/qdts-admin --data " + dir + "/qdts-data ";
    for (const char* serial : {"450010002", "0x1AD29B93"}) {
        const std::string unit = CommandOutput(admin + "unit " + serial);
        EXPECT_NE(std::string::npos, unit.find("state reported")) << unit;
        EXPECT_NE(std::string::npos, unit.find("test upload")) << unit;
        EXPECT_NE(std::string::npos, unit.find("cal upload")) << unit;
        EXPECT_NE(std::string::npos, unit.find("Calibrate : Passed : Cal Constants Written"))
            << unit;
        EXPECT_NE(std::string::npos, unit.find("HS 10.0V PSlope: ")) << unit;
        EXPECT_NE(std::string::npos, unit.find("mac 5A:1D:40:00:20:0")) << unit;
    }
    EXPECT_EQ("", CommandOutput(admin + "unreported"));
}

}  // namespace
}  // namespace e2e
