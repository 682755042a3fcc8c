// The K6 station build against the simulated bench with a K6 unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "e2e/station_run.h"
#include "sim/k6_model.h"

namespace e2e {
namespace {

constexpr int kRunTimeoutSeconds = 300;
constexpr uint32_t kBlock = 0x627000;
constexpr uint32_t kImageBytes = 1668;
constexpr uint32_t kKeptOffset = 1600;
constexpr uint32_t kKeptBytes = 32;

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

    // Starts the bench on a flash kept in dir/flash.bin, which a later bench
    // of the same test takes up again (as the unit keeps it through a power cycle).
    void StartBenchOnFlash(sim::Bench* on, const std::string& extra) {
        sim::Scenario scenario;
        std::string error;
        ASSERT_EQ(0, sim::LoadScenario(ScenarioPath("good-k6"), &scenario, &error)) << error;
        ASSERT_EQ(0, sim::ParseScenario(extra, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        config.flashFile = dir + "/flash.bin";
        ASSERT_EQ(0, on->Start(config, scenario, &error)) << error;
    }

    static std::vector<uint8_t> ImageOf(sim::Bench& on) {
        std::vector<uint8_t> image(kImageBytes);
        on.k6().ReadFlash(kBlock, image.data(), kImageBytes);
        return image;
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
    // The bytes the calibration does not fill are the unit's own, kept.
    for (uint32_t i = 0; i < kKeptBytes; ++i) {
        EXPECT_EQ(sim::K6FactoryKeptByte(1, i), image[kKeptOffset + i]) << i;
    }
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

// A re-calibration cut by a power cut, then a second run on the same flash:
// the image the cut left is not whole, so its kept bytes are gone. The second
// run writes zeros there (never the erased bytes) and leaves a whole image; a
// torn image fails that run (and the run after it keeps the zeros and
// passes), a blank page (the same as a unit never calibrated) passes.
TEST_F(K6StationTest, ACutReCalibrationLosesNoKeptBytesSilently) {
    struct Case {
        const char* what;
        const char* cut;
        const char* overall;
        const char* detail;
    };
    const Case cases[] = {
        // The page erased up to its last byte: the whole image reads erased.
        {"blank", "fault.power_cut_erase_at = 1 627000\nfault.power_cut_bytes = 4095\n",
         "** Passed **", "Cal Complete"},
        // The 51st chunk is bytes 1600..1631: cut after 10 of the kept bytes.
        {"torn", "fault.power_cut_program_at = 51 627000\nfault.power_cut_bytes = 10\n",
         "** Failed **", "Cal Failed: kept bytes unknown, image incomplete; written as 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir = FreshDirectory(std::string("K6StationTest.CutReCalibration.") + c.what);
        {
            sim::Bench first;
            StartBenchOnFlash(&first, c.cut);
            StationRun run = RunStation("qdtest-k6", first, dir + "/work", kRunTimeoutSeconds);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ("** Failed **", run.overall);
        }
        // After the failing run a further run shows that what it wrote is whole.
        const int runs = std::strcmp(c.overall, "** Failed **") == 0 ? 2 : 1;
        for (int later = 0; later < runs; ++later) {
            const char* overall = later == 0 ? c.overall : "** Passed **";
            sim::Bench next;
            StartBenchOnFlash(&next, "");
            StationRun run = RunStation("qdtest-k6", next, dir + "/work", kRunTimeoutSeconds);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(overall, run.overall) << run.console;
            ASSERT_EQ(2u, run.rows.size());
            const std::vector<uint8_t> image = ImageOf(next);
            ASSERT_GE(image.size(), 1632u);
            for (size_t i = 1600; i < 1632; ++i) ASSERT_EQ(0, image[i]) << i;
            if (later == 0) {
                EXPECT_EQ(c.detail, run.rows[1].detail);
            }
        }
    }
}

}  // namespace
}  // namespace e2e
