// The simulated bench keeps the unit's flash in a file between runs, so that
// records a station run leaves in the unit (manufacturing record, calibration
// log, identity) are there for the next run of the same bench.
#include "sim/bench.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kManufacturingPage = 0x3C6000;
constexpr uint32_t kCalibrationLogPage = 0x3C7000;

class BenchFlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qdtest-bench-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        config_.workDir = dir_ + "/work";
        config_.flashFile = dir_ + "/flash.bin";
        config_.serverPort = 0;  // a free port: unit tests run beside the real bench
        ASSERT_EQ(0, ParseScenario("meter.absent = 1\n", &scenario_, nullptr));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static Bytes Page(Bench& bench, uint32_t address) {
        Bytes page(kFlashPageSize);
        bench.unit().ReadFlash(address, page.data(), kFlashPageSize);
        return page;
    }

    std::string dir_;
    BenchConfig config_;
    Scenario scenario_;
};

TEST_F(BenchFlashTest, RecordsSurviveFromOneRunToTheNext) {
    Bytes manufacturing(kFlashPageSize, 0xFF);
    Bytes log(kFlashPageSize, 0xFF);
    for (size_t i = 0; i < 1024; ++i) manufacturing[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<uint8_t>(i * 13 + 1);
    {
        Bench first;
        std::string error;
        ASSERT_EQ(0, first.Start(config_, scenario_, &error)) << error;
        // A bench without a flash file yet starts with the records erased.
        EXPECT_EQ(Bytes(kFlashPageSize, 0xFF), Page(first, kManufacturingPage));
        EXPECT_EQ(Bytes(kFlashPageSize, 0xFF), Page(first, kCalibrationLogPage));
        first.unit().WriteFlash(kManufacturingPage, manufacturing.data(), kFlashPageSize);
        first.unit().WriteFlash(kCalibrationLogPage, log.data(), kFlashPageSize);
        first.Stop();
    }
    Bench second;
    std::string error;
    ASSERT_EQ(0, second.Start(config_, scenario_, &error)) << error;
    EXPECT_EQ(manufacturing, Page(second, kManufacturingPage));
    EXPECT_EQ(log, Page(second, kCalibrationLogPage));
}

}  // namespace
}  // namespace sim
