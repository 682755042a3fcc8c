// The K6 station build against the simulated bench with a K6 unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "e2e/station_run.h"

namespace e2e {
namespace {

constexpr int kRunTimeoutSeconds = 300;
constexpr uint32_t kBlock = 0x627000;
constexpr uint32_t kImageBytes = 1668;

class K6StationTest : public ::testing::Test {
  protected:
    void StartBench(const std::string& extra) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = FreshDirectory(std::string(info->test_suite_name()) + "." + info->name());
        sim::Scenario scenario;
        std::string error;
        ASSERT_EQ(0, sim::LoadScenario(ScenarioPath("good-k6"), &scenario, &error)) << error;
        ASSERT_EQ(0, sim::ParseScenario(extra, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        ASSERT_EQ(0, bench.Start(config, scenario, &error)) << error;
        ASSERT_TRUE(bench.k6Unit());
    }

    std::vector<uint8_t> Image() {
        std::vector<uint8_t> image(kImageBytes);
        bench.k6().ReadFlash(kBlock, image.data(), kImageBytes);
        return image;
    }

    std::string dir;
    sim::Bench bench;
};

TEST_F(K6StationTest, CalibratesAGoodUnit) {
    StartBench("");
    StationRun run = RunStation("qdtest-k6", bench, dir + "/work", kRunTimeoutSeconds);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ("** Passed **", run.overall) << run.console;
    ASSERT_EQ(2u, run.rows.size());
    EXPECT_EQ("Open Dravlek", run.rows[0].name);
    EXPECT_EQ("Dravlek K6 Found", run.rows[0].detail);
    EXPECT_EQ("Calibrate", run.rows[1].name);
    EXPECT_EQ("Cal Complete", run.rows[1].detail);

    const std::vector<uint8_t> image = Image();
    EXPECT_EQ(0x29C0851Bu, qdt::GetU32LE(image.data()));
    // Input 1 on range 0, and the DAC record, against the unit's own transfers.
    const sim::K6Model& unit = bench.k6();
    EXPECT_NEAR(unit.InputSlope(1, 0), qdt::GetF32LE(image.data() + 240),
                unit.InputSlope(1, 0) * 1e-5);
    EXPECT_NEAR(unit.DacCodesPerVolt(), qdt::GetF32LE(image.data() + 1632),
                unit.DacCodesPerVolt() * 1e-5);
}

TEST_F(K6StationTest, AStuckInputLeavesTheFlashAlone) {
    StartBench("fault.k6_stuck_input = 2 8388608\n");
    const std::vector<uint8_t> before = Image();
    StationRun run = RunStation("qdtest-k6", bench, dir + "/work", kRunTimeoutSeconds);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("** Failed **", run.overall);
    ASSERT_EQ(2u, run.rows.size());
    EXPECT_EQ("Passed", run.rows[0].status);
    EXPECT_EQ("Fatal", run.rows[1].status);
    EXPECT_EQ(0u, run.rows[1].detail.rfind("Cal Failed: AIN2, range = 0 : slope = ", 0))
        << run.rows[1].detail;
    EXPECT_EQ(before, Image());
}

}  // namespace
}  // namespace e2e
