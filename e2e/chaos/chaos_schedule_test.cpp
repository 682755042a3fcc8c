/*
 * Checks the schedule that PlanUnits draws: the seed alone fixes it, and a shorter session is a
 * prefix of a longer one. Runs are numbered in order, and each faulted run is followed by a clean
 * recovery run of the same program. Each fault kind turns up only on benches that can make it, and
 * every scenario text parses and applies on the simulated models.
 */
#include "e2e/chaos/chaos_schedule.h"

#include <gtest/gtest.h>

#include <map>

#include "sim/scenario.h"

namespace chaos {
namespace {

// K6 station built, database on PostgreSQL: every fault kind can be drawn.
const Bench kFullBench = {true, true};

// Flattens units into one string per run (its Describe line plus its scenario text), so whole
// schedules compare with EXPECT_EQ.
std::vector<std::string> Describe(const std::vector<UnitPlan>& units) {
    std::vector<std::string> lines;
    for (const UnitPlan& unit : units) {
        for (const RunPlan& run : unit.runs) lines.push_back(run.Describe() + "\n" + run.scenario);
    }
    return lines;
}

TEST(ChaosSchedule, TheSeedAloneDecidesEveryRun) {
    EXPECT_EQ(Describe(PlanUnits(7, 60, kFullBench)), Describe(PlanUnits(7, 60, kFullBench)));
    EXPECT_NE(Describe(PlanUnits(7, 60, kFullBench)), Describe(PlanUnits(8, 60, kFullBench)));
    // A run is planned the same whatever the number of runs asked for, so
    // --run K makes the run that a long session made.
    const std::vector<std::string> longer = Describe(PlanUnits(7, 200, kFullBench));
    const std::vector<std::string> shorter = Describe(PlanUnits(7, 60, kFullBench));
    ASSERT_LE(shorter.size(), longer.size());
    // A prefix check: std::equal walks only shorter's length, which the ASSERT_LE above keeps
    // within longer.
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
}

TEST(ChaosSchedule, RunsAreNumberedInOrderAndFaultsAreFollowedByACleanRun) {
    const std::vector<UnitPlan> units = PlanUnits(12345, 400, kFullBench);
    int32_t next = 0;
    int32_t faulted = 0;
    for (const UnitPlan& unit : units) {
        ASSERT_FALSE(unit.runs.empty());
        if (unit.kind == "k5 fresh") {
            EXPECT_EQ("qdtest-calibration", unit.runs[0].program);
        }
        for (size_t i = 0; i < unit.runs.size(); ++i) {
            const RunPlan& run = unit.runs[i];
            EXPECT_EQ(next++, run.index);
            EXPECT_EQ(unit.index, UnitOfRun(units, run.index));
            if (!run.Faulted()) continue;
            ++faulted;
            // A faulted run may not be the last of its unit; the ASSERT guards the index of the
            // next run used below.
            ASSERT_LT(i + 1, unit.runs.size()) << run.Describe();
            EXPECT_TRUE(unit.runs[i + 1].recovery);
            EXPECT_FALSE(unit.runs[i + 1].Faulted());
            EXPECT_EQ(run.program, unit.runs[i + 1].program);
            size_t faults = run.serverFaults.size();
            for (const std::string& f : run.deviceFaults) {
                // Power-cut byte lines are left out of the count, so a run needs one to three
                // faults besides them.
                if (f.rfind("fault.power_cut_bytes", 0) != 0) ++faults;
            }
            EXPECT_GE(faults, 1u);
            EXPECT_LE(faults, 3u) << run.Describe();
        }
    }
    // Over 400 runs, more than a quarter are expected to carry faults.
    EXPECT_GT(faulted, 100);
    // An index 1000 past the last planned run belongs to no unit.
    EXPECT_EQ(-1, UnitOfRun(units, next + 1000));
}

// The key of a fault as the bench logs it ("meter.late_read_at", "server.kill_at").
std::vector<std::string> FaultKeys(const RunPlan& run) {
    std::vector<std::string> keys;
    for (const std::string& f : run.deviceFaults) keys.push_back(f.substr(0, f.find(' ')));
    for (const ServerFault& f : run.serverFaults) keys.push_back(ServerFaultName(f.kind));
    return keys;
}

// Each kind is drawn in the bounded session's 20 runs for some seeds, and
// only where the bench can make it.
TEST(ChaosSchedule, EveryKindIsReachableInBoundedRunsAndOnlyWhereItApplies) {
    const char* const kNew[] = {"fault.ethernet_gone_at", "meter.late_read_at",
                                "server.db_restart_at"};
    std::map<std::string, int> reached;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        for (const bool postgres : {false, true}) {
            for (const UnitPlan& unit : PlanUnits(seed, 20, Bench{true, postgres})) {
                for (const RunPlan& run : unit.runs) {
                    // PlanUnits plans whole units, so the last unit may run past index 19; those
                    // runs are outside the 20 asked for and are skipped.
                    if (run.index >= 20) continue;
                    for (const std::string& key : FaultKeys(run)) {
                        ++reached[key];
                        if (key == "server.db_restart_at") {
                            EXPECT_TRUE(postgres);
                        }
                        if (key == "fault.ethernet_gone_at") {
                            EXPECT_NE("k6", unit.kind);
                        }
                        if (key.rfind("meter.", 0) == 0) {
                            EXPECT_NE("qdtest-functional", run.program);
                        }
                    }
                }
            }
        }
    }
    // Over 200 seeds on both database kinds (400 sessions), each of these keys must be drawn more
    // than 20 times.
    for (const char* key : kNew) EXPECT_GT(reached[key], 20) << key;
}

TEST(ChaosSchedule, EveryScenarioDrawnIsOneTheBenchTakes) {
    sim::K5Model k5{qdt::SystemEnv()};
    sim::K6Model k6;
    sim::QdtsModel server;
    // Each scenario must parse, apply its keys to the K5, K6 and server models without error, and
    // name the same station program the plan gives.
    for (const UnitPlan& unit : PlanUnits(99, 300, kFullBench)) {
        for (const RunPlan& run : unit.runs) {
            sim::Scenario scenario;
            std::string error;
            ASSERT_EQ(0, sim::ParseScenario(run.scenario, &scenario, &error)) << error << "\n"
                                                                              << run.scenario;
            sim::ScenarioSetup setup;
            setup.unit = &k5;
            setup.k6 = &k6;
            setup.server = &server;
            EXPECT_EQ(0, sim::ApplyScenarioKeys(scenario, &setup, &error)) << error;
            EXPECT_EQ(run.program, sim::ScenarioStation(scenario));
        }
    }
}

}  // namespace
}  // namespace chaos
