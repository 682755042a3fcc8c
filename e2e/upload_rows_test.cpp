// Every results upload a station makes on the bench, stored by the production
// test server and read back with qdts-admin, holds exactly the rows of the
// station's final report that it uploaded: each shipped scenario with its
// station, and the editions whose details carry a ';' ("RTC not present; Max
// only").
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/bench_run_test_util.h"

namespace e2e {
namespace {

struct UploadCase {
    const char* label;
    const char* scenario;
    const char* extra;  // lines added to it
};

void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.label;
}

constexpr const char* kNotMax = "unit.max = 0\nunit.wifi = 0\n";

const UploadCase kCases[] = {
    {"good_unit", "good-unit", ""},
    {"good_unit_not_max", "good-unit", kNotMax},
    {"good_functional", "good-functional", ""},
    {"good_functional_not_max", "good-functional", kNotMax},
    {"good_k6", "good-k6", ""},
    {"dio_short", "dio-short", ""},
    {"no_meter", "no-meter", ""},
    {"no_unit", "no-unit", ""},
    {"old_firmware", "old-firmware", ""},
    {"server_down", "server-down", ""},
    {"unit_unplugged", "unit-unplugged", ""},
};

class UploadRowsTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadRowsTest, StoredRowsAreTheStationsFinalReport) {
    const UploadCase& c = GetParam();
    const std::string dir = FreshDirectory(std::string("UploadRowsTest.") + c.label);
    sim::Scenario scenario;
    std::string error;
    ASSERT_EQ(0, sim::LoadScenario(ScenarioPath(c.scenario), &scenario, &error)) << error;
    ASSERT_EQ(0, sim::ParseScenario(c.extra, &scenario, &error)) << error;
    sim::BenchConfig config;
    config.workDir = dir + "/work";
    config.realServerProgram = std::string(QDTEST_BUILD_DIR) + "/qdts-server";
    config.realServerData = dir + "/qdts-data";
    sim::Bench bench;
    ASSERT_EQ(0, bench.Start(config, scenario, &error)) << error;
    const StationRun run =
        RunStation(sim::ScenarioStation(scenario), bench, config.workDir, kRunTimeoutSeconds);
    bench.Stop();
    ASSERT_TRUE(run.finished);

    const std::string json = CommandOutput(std::string(QDTEST_BUILD_DIR) + "/qdts-admin --data " +
                                           dir + "/qdts-data export 2000-01-01 2100-01-01 json");
    const nlohmann::json runs = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(runs.is_array()) << json;
    const nlohmann::json* last = nullptr;
    for (const nlohmann::json& stored : runs) {
        if (stored["verb"] != "cal") last = &stored;
    }
    if (last == nullptr) {
        // Nothing uploaded (no unit, no server): then the report says it did not.
        const ReportRow* report = run.Row("Report Test Results");
        EXPECT_TRUE(report == nullptr || report->status != "Passed") << run.console;
        return;
    }
    // The station uploads its rows up to the first test that did not run
    // ("-", or "Skipped" after a Fatal), before its own "Report Test Results"
    // (and the calibration station's "Update Calibration Log"): those rows, no
    // more, no fewer.
    const nlohmann::json& rows = (*last)["rows"];
    ASSERT_LE(rows.size(), run.rows.size()) << (*last)["line"];
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(run.rows[i].name, rows[i]["name"]) << "row " << i;
        EXPECT_EQ(run.rows[i].status, rows[i]["result"]) << run.rows[i].name;
        EXPECT_EQ(run.rows[i].detail, rows[i]["detail"]) << run.rows[i].name;
    }
    if (rows.size() < run.rows.size()) {
        const ReportRow& next = run.rows[rows.size()];
        EXPECT_TRUE(next.name == "Report Test Results" || next.name == "Update Calibration Log" ||
                    next.status == "-" || next.status == "Skipped")
            << "row " << rows.size() << " (" << next.name << ": " << next.status
            << ") is missing from the upload";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryScenario, UploadRowsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UploadCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace e2e
