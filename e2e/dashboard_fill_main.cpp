// qdtest-dashboard-fill: fills a test server's data directory with real station
// runs for the dashboard's browser test and its screenshot. For each unit a
// simulated bench is started with the production test server (qdts-server of
// this build, on that data directory) in place of the simulated one, and a
// station program runs against it: good units, units with faults, a retest,
// a unit whose device name carries a script tag into the results, and a
// series of calibrated units whose 10 V range drifts from unit to unit.
//   qdtest-dashboard-fill DATA_DIR
// Prints one line per run: the program, the scenario, the overall result.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/station_run.h"

namespace {

constexpr int kRunTimeoutSeconds = 300;

struct UnitRun {
    const char* program;
    const char* scenario;
    const char* extra;  // scenario lines added to it
};

// A serialised, calibrated unit on the functional bench.
#define SERIALISED(serial, mac) \
    "unit.serial = " serial "\nunit.mac = " mac "\nunit.calibrated = 1\n"

const UnitRun kRuns[] = {
    // Blank units on the calibration station: the server hands out serial and MAC.
    {"qdtest-calibration", "good-unit", ""},
    {"qdtest-calibration", "good-unit", "unit.sd_card = 0\n"},
    // Units that have been calibrated, on the functional station.
    {"qdtest-functional", "good-functional", ""},
    {"qdtest-functional", "dio-short", SERIALISED("450012346", "5A1D40012346")},
    {"qdtest-functional", "dio-short", SERIALISED("450012347", "5A1D40012347")},
    // The same unit again after repair: passes on its second run.
    {"qdtest-functional", "good-functional", "unit.serial = 450012347\nunit.mac = 5A1D40012347\n"},
    {"qdtest-functional", "good-functional",
     "unit.serial = 450012348\nunit.mac = 5A1D40012348\nfault.analog_noise = 40\n"},
    // The name is accepted (its characters 7 to 10 are the serial's last four
    // digits), so the results carry it, script tag and all.
    {"qdtest-functional", "good-functional",
     "unit.serial = 450012349\nunit.mac = 5A1D40012349\n"
     "unit.name = Xyz_K_2349<script>alert(1)</script>\n"},
    // Calibration units whose 10 V range gain grows by 0.2% from one unit to
    // the next: their "HS 10.0V" slopes drift (the overview must flag them),
    // while the other ranges' stay as steady as the units before.
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.002\n"},
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.004\n"},
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.006\n"},
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.008\n"},
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.010\n"},
    {"qdtest-calibration", "good-unit", "unit.hs_gain_error = 0 0.012\n"},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qdtest-dashboard-fill DATA_DIR\n");
        return 2;
    }
    const std::string dataDir = argv[1];
    mkdir(dataDir.c_str(), 0755);
    std::string error;
    int failures = 0;
    int index = 0;
    for (const UnitRun& unit : kRuns) {
        const std::string dir = e2e::FreshDirectory("dashboard-fill." + std::to_string(index++));
        sim::Scenario scenario;
        if (sim::LoadScenario(e2e::ScenarioPath(unit.scenario), &scenario, &error) != 0 ||
            sim::ParseScenario(unit.extra, &scenario, &error) != 0) {
            std::fprintf(stderr, "qdtest-dashboard-fill: scenario %s: %s\n", unit.scenario,
                         error.c_str());
            return 1;
        }
        sim::BenchConfig bench;
        bench.workDir = dir + "/work";
        bench.realServerProgram = e2e::ProgramPath("qdts-server");
        bench.realServerData = dataDir;
        sim::Bench sim;
        if (sim.Start(bench, scenario, &error) != 0) {
            std::fprintf(stderr, "qdtest-dashboard-fill: bench: %s\n", error.c_str());
            return 1;
        }
        const e2e::StationRun run =
            e2e::RunStation(unit.program, sim, bench.workDir, kRunTimeoutSeconds);
        sim.Stop();
        std::printf("%s %s: %s\n", unit.program, unit.scenario,
                    run.finished ? run.overall.c_str() : "did not end");
        std::fflush(stdout);
        if (!run.finished || run.Row("Report Test Results") == nullptr ||
            run.Row("Report Test Results")->status != "Passed") {
            // Every run must reach the server, failed units included.
            std::fprintf(stderr, "%s\n", run.console.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
