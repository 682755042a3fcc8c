// qdts-chaos: station runs one after another on the simulated bench with the
// production test server (qdts-server, behind a relay that makes the server's
// faults), each under zero to three faults drawn from a seed, with the line's
// invariants checked after every run.
//   qdts-chaos [--runs N] [--seed S] [--run K] [--dir DIR] [--bound SECONDS] [--plan]
//              [--postgres | --sqlite]
// --plan prints the schedule of the runs and runs nothing. --postgres: the
// server's database is a PostgreSQL server of the session's own (started in
// DIR/pg with qdts/test_postgres.sh, which the database-restart fault restarts);
// --sqlite: SQLite in the server's data directory. Without either, PostgreSQL
// when QDTS_TEST_PGHOST says the machine has it (CI), else SQLite. The
// database is part of the schedule: a run is made again on the same one.
// DIR (default build/chaos-runs) is emptied first; the flash files, the
// server's data and the console of each run with a violation are kept there.
// Prints the seed, one line per run with its schedule and what came of it, each
// violation with its invariant, and a summary table. --seed S --run K makes run
// K of seed S again (with the runs of its unit before it, on a fresh flash).
// Exit status 1 when an invariant was violated. A file DIR/stop ends the session
// after the run going on, with its summary.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "e2e/chaos/chaos_oracle.h"
#include "e2e/chaos/chaos_schedule.h"
#include "e2e/chaos/server_relay.h"
#include "e2e/station_run.h"

namespace {

constexpr uint16_t kRelayPort = 5001;  // where the station looks for the server
constexpr uint16_t kServerPort = 5002;
constexpr uint16_t kUnusedSimServerPort = 5003;

struct Options {
    int32_t runs = 20;
    bool seedGiven = false;
    uint64_t seed = 0;
    int32_t only = -1;
    std::string dir;
    int32_t boundSeconds = 120;
    bool planOnly = false;  // print the schedule, run nothing
    int postgres = -1;      // 1 --postgres, 0 --sqlite, -1 as the machine has
};

int Usage() {
    std::fprintf(stderr,
                 "usage: qdts-chaos [--runs N] [--seed S] [--run K] [--dir DIR] [--bound SECONDS]\n"
                 "                  [--plan] [--postgres | --sqlite]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--plan") {
            options->planOnly = true;
            continue;
        }
        if (arg == "--postgres" || arg == "--sqlite") {
            options->postgres = arg == "--postgres" ? 1 : 0;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        char* end = nullptr;
        const unsigned long long number = std::strtoull(value, &end, 10);
        const bool numeric = end != value && *end == '\0';
        if (arg == "--runs" && numeric && number > 0) {
            options->runs = static_cast<int32_t>(number);
        } else if (arg == "--seed" && numeric) {
            options->seed = number;
            options->seedGiven = true;
        } else if (arg == "--run" && numeric) {
            options->only = static_cast<int32_t>(number);
        } else if (arg == "--bound" && numeric && number > 0) {
            options->boundSeconds = static_cast<int32_t>(number);
        } else if (arg == "--dir") {
            options->dir = value;
        } else {
            return false;
        }
    }
    return true;
}

uint64_t SeedFromClock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(now.tv_sec) * 1000003u + static_cast<uint64_t>(now.tv_nsec)) %
           1000000000u;
}

std::string Tail(const std::string& text, size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// The PostgreSQL server of the session: started in a directory of its own,
// stopped (and its directory removed) when the session ends.
class OwnPostgres {
  public:
    ~OwnPostgres() {
        if (!dir_.empty() && std::system(Command("stop").c_str()) != 0) {
            std::fprintf(stderr, "qdts-chaos: PostgreSQL in %s did not stop\n", dir_.c_str());
        }
    }
    bool Start(const std::string& dir) {
        dir_ = dir;
        if (std::system((Command("start") + " >/dev/null").c_str()) != 0) {
            dir_.clear();
            return false;
        }
        return true;
    }
    // The libpq URI of its database, the socket directory percent-encoded.
    std::string Uri() const {
        std::string host;
        for (const char c : dir_) {
            const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                               c == '_' || c == '.' || c == '~';
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            host += plain ? std::string(1, c) : std::string(escaped);
        }
        return "postgresql://qdts@/postgres?host=" + host;
    }
    // The script's command for it: "start", "stop", or "restart" (at once,
    // as a crash of the database would).
    std::string Command(const char* action) const {
        return std::string("bash '") + QDTEST_SOURCE_DIR + "/qdts/test_postgres.sh' " + action +
               " '" + dir_ + "'";
    }

  private:
    std::string dir_;
};

// Every upload line the server has stored (qdts-admin's export).
bool StoredLines(const std::string& dataDir, const std::string& database,
                 std::multiset<std::string>* lines) {
    const std::string db = database.empty() ? "" : " --db '" + database + "'";
    const std::string output =
        e2e::CommandOutput(e2e::ProgramPath("qdts-admin") + " --data '" + dataDir + "'" + db +
                           " export 2000-01-01 2100-01-01 json");
    const nlohmann::json runs = nlohmann::json::parse(output, nullptr, false);
    if (!runs.is_array()) return false;
    for (const nlohmann::json& run : runs) {
        if (run.contains("line") && run["line"].is_string())
            lines->insert(run["line"].get<std::string>());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return Usage();
    if (!options.seedGiven) options.seed = SeedFromClock();
    if (options.dir.empty()) options.dir = std::string(QDTEST_BUILD_DIR) + "/chaos-runs";
    if (options.postgres < 0) {
        const char* host = std::getenv("QDTS_TEST_PGHOST");
        options.postgres = host != nullptr && *host != '\0' ? 1 : 0;
    }
    const char* backend = options.postgres == 1 ? " --postgres" : " --sqlite";
    // Every wait of the station and the bench shortened alike; less than the
    // end-to-end tests do, so that a loaded machine does not miss the meter's
    // shortened time-outs.
    setenv("QDTEST_TIME_SCALE", "20", 0);
    std::printf("chaos seed %llu on %s (make a run again: qdts-chaos --seed %llu --run K%s)\n",
                static_cast<unsigned long long>(options.seed),
                options.postgres == 1 ? "PostgreSQL" : "SQLite",
                static_cast<unsigned long long>(options.seed), backend);
    std::fflush(stdout);

    const std::string rm = "rm -rf '" + options.dir + "'";
    if (!options.planOnly &&
        (std::system(rm.c_str()) != 0 || mkdir(options.dir.c_str(), 0755) != 0)) {
        std::fprintf(stderr, "qdts-chaos: cannot make %s\n", options.dir.c_str());
        return 1;
    }
    chaos::Bench benchKind;
    benchKind.withK6 = access(e2e::ProgramPath("qdtest-k6").c_str(), X_OK) == 0;
    benchKind.onPostgres = options.postgres == 1;
    const int32_t planned = options.only >= 0 ? options.only + 1 : options.runs;
    const std::vector<chaos::UnitPlan> units = chaos::PlanUnits(options.seed, planned, benchKind);
    std::vector<const chaos::RunPlan*> runs;
    const int32_t onlyUnit = options.only >= 0 ? chaos::UnitOfRun(units, options.only) : -1;
    for (const chaos::UnitPlan& unit : units) {
        for (const chaos::RunPlan& run : unit.runs) {
            if (options.only >= 0 ? (unit.index == onlyUnit && run.index <= options.only)
                                  : run.index < options.runs) {
                runs.push_back(&run);
            }
        }
    }

    if (options.planOnly) {
        for (const chaos::RunPlan* plan : runs) std::printf("%s\n", plan->Describe().c_str());
        return 0;
    }

    const std::string dataDir = options.dir + "/qdts-data";
    OwnPostgres postgres;
    std::string database;
    std::string restartDatabase;
    if (benchKind.onPostgres) {
        if (!postgres.Start(options.dir + "/pg")) {
            std::fprintf(stderr, "qdts-chaos: cannot start PostgreSQL in %s/pg\n",
                         options.dir.c_str());
            return 1;
        }
        database = postgres.Uri();
        restartDatabase = postgres.Command("restart");
    }
    chaos::ServerRelay relay;
    std::string error;
    if (relay.Start(e2e::ProgramPath("qdts-server"), dataDir, database, restartDatabase, kRelayPort,
                    kServerPort, &error) != 0) {
        std::fprintf(stderr, "qdts-chaos: %s\n", error.c_str());
        return 1;
    }

    chaos::OracleState oracle;
    std::map<std::string, int32_t> drawn;
    std::map<std::string, int32_t> fired;
    std::map<std::string, int32_t> violationsBy;
    std::vector<std::pair<int32_t, std::string>> acknowledged;
    std::set<int32_t> failingRuns;
    int32_t violations = 0;
    int32_t passes = 0;
    auto report = [&](int32_t runIndex, const std::vector<chaos::Violation>& found) {
        for (const chaos::Violation& v : found) {
            ++violations;
            ++violationsBy[chaos::InvariantName(v.invariant)];
            if (runIndex >= 0) failingRuns.insert(runIndex);
            std::printf("  VIOLATION [%s]: %s\n", chaos::InvariantName(v.invariant),
                        v.message.c_str());
        }
    };

    for (const chaos::RunPlan* const& plan : runs) {
        std::printf("%s\n", plan->Describe().c_str());
        std::fflush(stdout);
        for (const std::string& line : plan->deviceFaults) {
            const std::string key = line.substr(0, line.find(' '));
            // Counted by the name the fault log gives it (without "fault.").
            if (key != "fault.power_cut_bytes")
                ++drawn[key.rfind("fault.", 0) == 0 ? key.substr(6) : key];
        }
        for (const chaos::ServerFault& f : plan->serverFaults)
            ++drawn[chaos::ServerFaultName(f.kind)];

        sim::Scenario scenario;
        if (sim::ParseScenario(plan->scenario, &scenario, &error) != 0) {
            std::fprintf(stderr, "qdts-chaos: scenario: %s\n", error.c_str());
            return 1;
        }
        sim::BenchConfig config;
        config.workDir = options.dir + "/work";
        config.flashFile = options.dir + "/unit-" + std::to_string(plan->unit) + ".flash";
        config.faultLogFile = options.dir + "/faults.log";
        config.serverPort = kUnusedSimServerPort;
        std::remove(config.faultLogFile.c_str());
        relay.BeginRun(plan->serverFaults);
        e2e::StationRun run;
        {
            sim::Bench bench;
            if (bench.Start(config, scenario, &error) != 0) {
                std::fprintf(stderr, "qdts-chaos: bench: %s\n", error.c_str());
                return 1;
            }
            run = e2e::RunStation(plan->program, bench, config.workDir, options.boundSeconds);
            bench.Stop();
        }
        chaos::RunOutcome outcome;
        outcome.plan = plan;
        outcome.run = &run;
        outcome.boundSeconds = options.boundSeconds;
        outcome.relay = relay.EndRun();
        outcome.fired = chaos::ReadFaultLog(config.faultLogFile, run);
        outcome.after = chaos::ReadRecords(chaos::ReadFlashFile(config.flashFile),
                                           plan->program == "qdtest-k6");
        for (const chaos::Acknowledged& ack : outcome.relay.uploads) {
            acknowledged.emplace_back(plan->index, ack.line);
        }
        if (run.overall == "** Passed **") ++passes;
        std::string firedText;
        for (const chaos::FiredFault& f : outcome.fired) {
            ++fired[f.kind];
            firedText += " " + f.kind + "@\"" + f.test + "\"";
        }
        std::string failure;
        for (const e2e::ReportRow& row : run.rows) {
            if (row.status != "Passed") {
                failure = " (" + row.name + ": " + row.detail + ")";
                break;
            }
        }
        std::printf("  -> %s%s; fired:%s\n",
                    run.finished ? (run.overall.empty() ? "no report" : run.overall.c_str())
                                 : "did not end",
                    failure.c_str(), firedText.empty() ? " none" : firedText.c_str());
        const std::vector<chaos::Violation> found = chaos::CheckRun(outcome, &oracle);
        report(plan->index, found);
        if (!found.empty()) {
            const std::string consolePath =
                options.dir + "/run-" + std::to_string(plan->index) + ".console";
            if (FILE* f = std::fopen(consolePath.c_str(), "wb")) {
                std::fwrite(run.console.data(), 1, run.console.size(), f);
                std::fclose(f);
            }
            std::printf("  console: %s; its end:\n%s\n", consolePath.c_str(),
                        Tail(run.console, 1500).c_str());
        }
        // A file named "stop" in the directory ends a long session after this
        // run, with its summary.
        if (access((options.dir + "/stop").c_str(), F_OK) == 0) {
            std::printf("stopped after run %d (stop file)\n", plan->index);
            runs.resize(static_cast<size_t>(&plan - runs.data()) + 1);
            break;
        }
        if (!relay.ServerUp()) {
            report(plan->index, {{chaos::Invariant::kNoCrash,
                                  "qdts-server did not start again after SIGKILL (see " + dataDir +
                                      "/qdts-server.log)"}});
            break;
        }
        std::fflush(stdout);
    }
    relay.Stop();

    std::multiset<std::string> stored;
    if (!StoredLines(dataDir, database, &stored)) {
        report(-1, {{chaos::Invariant::kStored, "qdts-admin export gave no list of uploads"}});
    } else {
        report(-1, chaos::CheckStored(acknowledged, stored, &oracle));
    }

    std::printf("\nsummary (seed %llu, %s)\n", static_cast<unsigned long long>(options.seed),
                benchKind.onPostgres ? "PostgreSQL" : "SQLite");
    std::printf("  %-34s %8zu\n", "runs", runs.size());
    std::printf("  %-34s %8d\n", "runs passed", passes);
    std::printf("  %-34s %8s %8s\n", "fault kind", "drawn", "fired");
    std::set<std::string> kinds;
    for (const auto& d : drawn) kinds.insert(d.first);
    for (const auto& f : fired) kinds.insert(f.first);
    for (const std::string& kind : kinds) {
        std::printf("  %-34s %8d %8d\n", kind.c_str(), drawn.count(kind) ? drawn.at(kind) : 0,
                    fired.count(kind) ? fired.at(kind) : 0);
    }
    std::printf("  %-34s %8s %8s\n", "invariant", "checked", "violated");
    for (int i = 0; i < static_cast<int>(chaos::Invariant::kCount); ++i) {
        const char* name = chaos::InvariantName(static_cast<chaos::Invariant>(i));
        std::printf("  %-34s %8lld %8d\n", name, static_cast<long long>(oracle.checked[i]),
                    violationsBy.count(name) ? violationsBy.at(name) : 0);
    }
    if (violations == 0) {
        std::printf("chaos: %zu runs, 0 violations (seed %llu)\n", runs.size(),
                    static_cast<unsigned long long>(options.seed));
        return 0;
    }
    std::printf("chaos: %d violations (seed %llu)\n", violations,
                static_cast<unsigned long long>(options.seed));
    for (int32_t index : failingRuns) {
        std::printf("  make it again: qdts-chaos --seed %llu --run %d%s\n",
                    static_cast<unsigned long long>(options.seed), index, backend);
    }
    return 1;
}
