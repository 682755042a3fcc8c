// Fixture for end-to-end runs: a bench started from a shipped scenario plus
// extra lines, in a fresh directory named after the test, and helpers to check
// a report row by row.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/station_run.h"

namespace e2e {

constexpr int kRunTimeoutSeconds = 300;

// One expected report row: the status word and a pattern the whole detail matches.
struct ExpectedRow {
    const char* name;
    const char* status;
    const char* detail;  // ECMAScript regular expression
};

class BenchRunTest : public ::testing::Test {
  protected:
    // Starts the bench from sim/scenarios/<base>.scn (none when empty) and extra lines.
    void StartBench(const std::string& base, const std::string& extra = "") {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = FreshDirectory(std::string(info->test_suite_name()) + "." + info->name());
        sim::Scenario scenario;
        std::string error;
        if (!base.empty()) {
            ASSERT_EQ(0, sim::LoadScenario(ScenarioPath(base), &scenario, &error)) << error;
        }
        ASSERT_EQ(0, sim::ParseScenario(extra, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        ASSERT_EQ(0, bench.Start(config, scenario, &error)) << error;
    }

    StationRun Run(const std::string& program) {
        StationRun run = RunStation(program, bench, dir + "/work", kRunTimeoutSeconds);
        EXPECT_TRUE(run.finished) << program << " did not end";
        EXPECT_EQ(0, run.exitCode);
        return run;
    }

    // Every row of the report, in order, against the table.
    static void ExpectRows(const StationRun& run, const std::vector<ExpectedRow>& rows) {
        ASSERT_EQ(rows.size(), run.rows.size())
            << run.console.substr(run.console.size() > 6000 ? run.console.size() - 6000 : 0);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, run.rows[i].name) << "row " << i;
            EXPECT_EQ(rows[i].status, run.rows[i].status) << rows[i].name;
            EXPECT_TRUE(std::regex_match(run.rows[i].detail, std::regex(rows[i].detail)))
                << rows[i].name << ": \"" << run.rows[i].detail << "\" does not match \""
                << rows[i].detail << "\"";
        }
    }

    // Changes the rows named in changes (matched by name) of a base table.
    static std::vector<ExpectedRow> With(std::vector<ExpectedRow> rows,
                                         const std::vector<ExpectedRow>& changes) {
        for (const ExpectedRow& change : changes) {
            bool found = false;
            for (ExpectedRow& row : rows) {
                if (std::string(row.name) == change.name) {
                    row = change;
                    found = true;
                }
            }
            EXPECT_TRUE(found) << change.name;
        }
        return rows;
    }

    std::string dir;
    sim::Bench bench;
};

}  // namespace e2e
