// Full station runs against the simulated bench with faults switched on.
#include <gtest/gtest.h>

#include "e2e/station_run.h"

namespace e2e {
namespace {

constexpr int kRunTimeoutSeconds = 300;

class BenchRunTest : public ::testing::Test {
  protected:
    // Starts the bench from a scenario text in a fresh directory.
    void StartBench(const std::string& scenarioText) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = FreshDirectory(std::string(info->test_suite_name()) + "." + info->name());
        sim::Scenario scenario;
        std::string error;
        ASSERT_EQ(0, sim::ParseScenario(scenarioText, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        ASSERT_EQ(0, bench.Start(config, scenario, &error)) << error;
    }

    StationRun Run(const std::string& program) {
        return RunStation(program, bench, dir + "/work", kRunTimeoutSeconds);
    }

    std::string dir;
    sim::Bench bench;
};

TEST_F(BenchRunTest, NoUnitEndsTheRunAtOpenDravlek) {
    StartBench("unit.absent = 1\n");
    for (const char* program : {"qdtest-functional", "qdtest-calibration"}) {
        StationRun run = Run(program);
        ASSERT_TRUE(run.finished) << program;
        EXPECT_EQ(0, run.exitCode);
        EXPECT_EQ("** Failed **", run.overall);
        ASSERT_GE(run.rows.size(), 3u);
        EXPECT_EQ("Passed", run.rows[0].status);
        EXPECT_EQ("Open Dravlek", run.rows[1].name);
        EXPECT_EQ("Fatal", run.rows[1].status);
        EXPECT_EQ("No Dravleks found (1227)", run.rows[1].detail);
        for (size_t i = 2; i < run.rows.size(); ++i) {
            EXPECT_EQ("-", run.rows[i].status) << run.rows[i].name;
            EXPECT_EQ("", run.rows[i].detail) << run.rows[i].name;
        }
    }
    EXPECT_TRUE(bench.server().Uploads().empty());
}

}  // namespace
}  // namespace e2e
