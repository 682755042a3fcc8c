// Chaos runs: the oracle. After each run it checks the line's invariants from
// what can be seen from outside the station: the console report, the unit's
// flash as the bench keeps it in a file, what the server answered through the
// relay, and the bench's record of the faults that fired.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/chaos/chaos_schedule.h"
#include "e2e/chaos/server_relay.h"
#include "e2e/station_run.h"

namespace chaos {

enum class Invariant {
    kEnds,           // the run ends within its bound
    kNoCrash,        // the station exits by itself with code 0
    kNoFaultedPass,  // no pass judged on a value a fault touched
    kWholeRecords,   // a record the run accepts or leaves after a pass is whole
    kUnique,         // no serial or MAC handed out twice
    kStored,         // every acknowledged upload stored byte-exact
    kRecovers,       // a fault-free run after faults leaves the unit good
    kCount
};

const char* InvariantName(Invariant invariant);

enum class RecordState { kBlank, kWhole, kTorn };

const char* RecordStateName(RecordState state);

// The records of one unit's flash, by name ("serial", "MAC", "constants",
// "manufacturing", "calibration log", "web area", "k6 image").
using FlashRecords = std::map<std::string, RecordState>;

// Reads the records from a flash image (the whole flash, as the bench keeps it).
FlashRecords ReadRecords(const std::vector<uint8_t>& flash, bool k6);
std::vector<uint8_t> ReadFlashFile(const std::string& path);

// One fault the bench or the relay reports as fired.
struct FiredFault {
    int64_t ms = 0;
    std::string kind;
    std::string test;  // the test that was running then ("" before the first)
};

// Reads the fault log and names the test each fault fell in.
std::vector<FiredFault> ReadFaultLog(const std::string& path, const e2e::StationRun& run);
// The test running at a moment of the run ("" when none was).
std::string TestRunningAt(const e2e::StationRun& run, int64_t ms);

struct Violation {
    Invariant invariant = Invariant::kEnds;
    std::string message;
};

// What the oracle keeps between runs.
struct OracleState {
    std::set<std::string> handedOut;         // "serial 0x..." / "mac 0x..."
    std::map<int32_t, FlashRecords> before;  // records of each unit before its next run
    int64_t checked[static_cast<int>(Invariant::kCount)] = {};
};

struct RunOutcome {
    const RunPlan* plan = nullptr;
    const e2e::StationRun* run = nullptr;
    int32_t boundSeconds = 0;
    std::vector<FiredFault> fired;
    RelayRecord relay;
    FlashRecords after;
};

// Checks one run; updates state for the runs after it.
std::vector<Violation> CheckRun(const RunOutcome& outcome, OracleState* state);

// Checks that every acknowledged upload is among the stored lines.
std::vector<Violation> CheckStored(const std::vector<std::pair<int32_t, std::string>>& acknowledged,
                                   const std::multiset<std::string>& stored, OracleState* state);

}  // namespace chaos
