// Chaos runs: the seeded schedule. Units come one after another; each unit has
// a few runs on its own flash (as a unit is retested on a line), and a run with
// faults is always followed by a run of the same station without any, which
// must leave the unit good. A run's schedule depends only on the seed and its
// unit's number, so any run can be made again from the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

// A fault of the test server, made by the relay between station and server on
// the server's Nth request line of the run. kDbRestart (on PostgreSQL only):
// the database is restarted at once, as a crash would, while the line goes on.
enum class ServerFaultKind { kSlow, kClose, kStatus500, kKill, kDbRestart };

struct ServerFault {
    ServerFaultKind kind = ServerFaultKind::kSlow;
    int32_t at = 1;       // request line of the run, from 1
    int32_t delayMs = 0;  // kSlow: how long the line is held back
};

const char* ServerFaultName(ServerFaultKind kind);

struct RunPlan {
    int32_t index = 0;     // run number in the whole chaos session
    int32_t unit = 0;      // unit number
    int32_t position = 0;  // run of that unit, from 0
    std::string program;   // station build
    std::string unitKind;  // e.g. "k5 fresh, Max, WiFi"
    std::string scenario;  // the bench's scenario text for this run
    // The fault lines of the scenario (also in scenario), as "key = value".
    std::vector<std::string> deviceFaults;
    std::vector<ServerFault> serverFaults;
    bool recovery = false;  // fault-free run that follows a run with faults

    bool Faulted() const { return !deviceFaults.empty() || !serverFaults.empty(); }
    // One line: program, unit, faults.
    std::string Describe() const;
};

struct UnitPlan {
    int32_t index = 0;
    std::string kind;  // "k5 fresh", "k5 serialised", "k6"
    std::vector<RunPlan> runs;
};

// What the session runs on; the schedule draws only faults it can make.
struct Bench {
    bool withK6 = false;      // the K6 station is built
    bool onPostgres = false;  // the server's database is PostgreSQL (kDbRestart)
};

// Draws units from the seed, numbering their runs from firstRun, until at
// least runCount runs are planned.
std::vector<UnitPlan> PlanUnits(uint64_t seed, int32_t runCount, const Bench& bench);

// The unit that holds run index (planned as PlanUnits does), or -1.
int32_t UnitOfRun(const std::vector<UnitPlan>& units, int32_t index);

}  // namespace chaos
