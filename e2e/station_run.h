// Runs a station build as a program against a running simulated bench and
// reads its final report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/bench.h"

namespace e2e {

struct ReportRow {
    std::string name;
    std::string status;
    std::string detail;
};

struct StationRun {
    bool finished = false;  // ended by itself within the time limit
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, when one did
    std::string console;
    std::string overall;  // of the last report printed
    std::vector<ReportRow> rows;
    // When each piece of output arrived (monotonic clock, ms) and the console's
    // length after it: what the station had printed at a given moment.
    std::vector<std::pair<int64_t, size_t>> arrivals;

    // The row of the named test (the first such), or nullptr.
    const ReportRow* Row(const std::string& name) const;
};

// The station program of this build tree (e.g. "qdtest-calibration"), or,
// when QDTEST_STATION_DIR names another build, that build's
// "qdtest-calibration.exe" (a Windows build) or "qdtest-calibration" (a
// native one, e.g. built against another device library).
std::string ProgramPath(const std::string& program);
// A scenario file shipped with the project (sim/scenarios/NAME.scn).
std::string ScenarioPath(const std::string& name);
// A fresh, empty directory for one test.
std::string FreshDirectory(const std::string& name);

// Runs the program in workDir with the bench's environment and standard input
// at its end; kills it after timeoutSeconds of real time. With
// QDTEST_STATION_LAUNCHER set, the program is run through that command (wine).
StationRun RunStation(const std::string& program, const sim::Bench& bench,
                      const std::string& workDir, int timeoutSeconds);

// Parses the last report in a console text.
void ParseReport(const std::string& console, StationRun* run);

// What a shell command prints on its standard output (qdts-admin's answers).
std::string CommandOutput(const std::string& command);

}  // namespace e2e
