/*
 * Plans the chaos runs deterministically from one seed. PlanUnits keeps planning units in index
 * order until enough runs exist; PlanUnit draws each unit's kind and edition, one to three program
 * steps, and for most steps a few faults through DrawFault, adding a fault-free recovery run after
 * each faulted one. Device faults become "key = value" scenario lines appended after the unit's
 * own lines, while server faults stay as structs. Because every draw, including rejected ones,
 * advances the generator, changing any draw or its order changes all later plans for that unit.
 * Describe and UnitOfRun read the finished plans back.
 */
#include "e2e/chaos/chaos_schedule.h"

#include <cmath>
#include <cstdio>

namespace chaos {

namespace {

// splitmix64: small, and the same sequence on every platform.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        // Each call advances the state by a fixed odd step and mixes it, so the sequence depends
        // only on the seed.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint64_t>(n)); }
    // 1 .. max, small counts as likely as large ranges of them (log-uniform).
    int32_t Count(int32_t max) {
        // The top 53 bits divided by 2^53 give a uniform u in [0, 1).
        const double u = static_cast<double>(Next() >> 11) / 9007199254740992.0;
        // max^u: with max 4000, u = 0.5 gives 63, so half the draws land at 63 or below and half
        // spread over the rest; the clamp keeps rounding inside 1..max.
        const int32_t n = static_cast<int32_t>(std::exp(u * std::log(static_cast<double>(max))));
        return n < 1 ? 1 : (n > max ? max : n);
    }
    // True when Below(100) gives 0..percent-1, so Chance(50) is even odds.
    bool Chance(int32_t percent) { return Below(100) < percent; }

  private:
    uint64_t state_;
};

// The device and meter faults a run may draw (one of each key at most).
enum class DeviceFault {
    kDrop,
    kNoReply,
    kErrorReply,
    kGone,
    kCutErase,
    kCutProgram,
    kWriteError,
    kEraseError,
    kMeterSilent,
    kMeterOverload,
    kMeterNan,
    kMeterJunk,
    kEthernetGone,
    kMeterLate,
    // 14 kinds use bits 0..13 of the drawn mask, below the server fault bits that start at 16.
    kCount
};

// A unit serialised before the session: values of the server's ranges far past
// what a session hands out, so they never meet the ones it does.
constexpr uint32_t kPresetSerial = 450090000;

// The K6 and calibration programs take meter readings; only the functional program does not.
bool UsesMeter(const std::string& program) {
    return program != "qdtest-functional";
}

// Draws one fault; false when it cannot apply (already drawn, or not for this unit).
bool DrawFault(Rng& rng, const std::string& program, bool k6, bool onPostgres, RunPlan* run,
               uint32_t* drawn) {
    // A third of the faults are the server's.
    if (rng.Below(3) == 0) {
        ServerFault fault;
        // The draw covers the first four server fault kinds, or five on a Postgres bench.
        fault.kind = static_cast<ServerFaultKind>(rng.Below(onPostgres ? 5 : 4));
        fault.at = 1 + rng.Below(6);
        // 100..3099 ms of delay, for slow replies only.
        fault.delayMs = fault.kind == ServerFaultKind::kSlow ? 100 + rng.Below(3000) : 0;
        // One bit per server kind, offset by 16 so it never collides with a device fault bit.
        const uint32_t bit = 1u << (16 + static_cast<int>(fault.kind));
        // A rejected draw has still consumed generator values; the caller just tries again.
        if ((*drawn & bit) != 0) return false;
        *drawn |= bit;
        run->serverFaults.push_back(fault);
        return true;
    }
    const auto kind =
        static_cast<DeviceFault>(rng.Below(static_cast<int32_t>(DeviceFault::kCount)));
    const uint32_t bit = 1u << static_cast<int>(kind);
    if ((*drawn & bit) != 0) return false;
    const bool cut = kind == DeviceFault::kCutErase || kind == DeviceFault::kCutProgram;
    const uint32_t cuts = (1u << static_cast<int>(DeviceFault::kCutErase)) |
                          (1u << static_cast<int>(DeviceFault::kCutProgram));
    // Rejects a second power cut of either kind in the same run.
    if (cut && (*drawn & cuts) != 0) return false;  // one power cut a run
    const bool meterFault =
        (kind >= DeviceFault::kMeterSilent && kind <= DeviceFault::kMeterJunk) ||
        kind == DeviceFault::kMeterLate;
    if (meterFault && !UsesMeter(program)) return false;
    // K6 units never draw the unit or its Ethernet vanishing.
    if ((kind == DeviceFault::kGone || kind == DeviceFault::kEthernetGone) && k6) return false;
    *drawn |= bit;
    char line[96];
    switch (kind) {
        case DeviceFault::kDrop:
            std::snprintf(line, sizeof line, "fault.drop_connection_at = %d", rng.Count(4000));
            break;
        case DeviceFault::kNoReply:
            std::snprintf(line, sizeof line, "fault.no_reply_at = %d", rng.Count(4000));
            break;
        case DeviceFault::kErrorReply:
            std::snprintf(line, sizeof line, "fault.error_reply_at = %d", rng.Count(4000));
            break;
        case DeviceFault::kGone:
            std::snprintf(line, sizeof line, "fault.unit_gone_from = %d", rng.Count(4000));
            break;
        case DeviceFault::kCutErase:
            // A power cut produces two lines: this one is pushed here, the byte count after the
            // switch.
            std::snprintf(line, sizeof line, "fault.power_cut_erase_at = %d", rng.Count(40));
            run->deviceFaults.push_back(line);
            std::snprintf(line, sizeof line, "fault.power_cut_bytes = %d",
                          2 * (1 + rng.Below(2047)));
            break;
        case DeviceFault::kCutProgram:
            std::snprintf(line, sizeof line, "fault.power_cut_program_at = %d", rng.Count(400));
            run->deviceFaults.push_back(line);
            std::snprintf(line, sizeof line, "fault.power_cut_bytes = %d",
                          2 * (1 + rng.Below(127)));
            break;
        case DeviceFault::kWriteError:
            // Write faults count to 400 and erase faults to 40, matching the power cut ranges for
            // the same operations.
            std::snprintf(line, sizeof line, "fault.flash_write_at = %d", rng.Count(400));
            break;
        case DeviceFault::kEraseError:
            std::snprintf(line, sizeof line, "fault.flash_erase_at = %d", rng.Count(40));
            break;
        case DeviceFault::kMeterSilent:
            std::snprintf(line, sizeof line, "meter.silent_read_at = %d", rng.Count(80));
            break;
        case DeviceFault::kMeterOverload:
            std::snprintf(line, sizeof line, "meter.overload_read_at = %d", rng.Count(80));
            break;
        case DeviceFault::kMeterNan:
            std::snprintf(line, sizeof line, "meter.nan_read_at = %d", rng.Count(80));
            break;
        case DeviceFault::kEthernetGone:
            // Counted over the requests that come over Ethernet.
            std::snprintf(line, sizeof line, "fault.ethernet_gone_at = %d", rng.Count(1000));
            break;
        case DeviceFault::kMeterLate:
            // Answered 0.5 to 4.5 s past the station's 20 s limit: while it
            // waits for the next reading when one follows soon.
            std::snprintf(line, sizeof line, "meter.late_read_at = %d %d", rng.Count(80),
                          20500 + rng.Below(4000));
            break;
        case DeviceFault::kMeterJunk:
        // Below(kCount) never yields kCount, so the default only ever serves kMeterJunk.
        default:
            std::snprintf(line, sizeof line, "meter.junk_read_at = %d", rng.Count(80));
            break;
    }
    run->deviceFaults.push_back(line);
    return true;
}

// A K6 scenario is only the station and model; a K5 gets the jig only under calibration, plus its
// card, Max and WiFi flags.
std::string UnitLines(const std::string& program, bool isMax, bool hasWiFi) {
    if (program == "qdtest-k6") return "station = qdtest-k6\nunit.model = k6\n";
    std::string text = "station = " + program + "\n";
    text += program == "qdtest-calibration" ? "unit.jig = 1\n" : "unit.jig = 0\n";
    text += "unit.sd_card = 1\n";
    text += std::string("unit.max = ") + (isMax ? "1" : "0") + "\n";
    text += std::string("unit.wifi = ") + (hasWiFi ? "1" : "0") + "\n";
    return text;
}

// Each unit's generator starts from the seed and the unit's number, well mixed,
// so that neighbouring units draw unrelated schedules.
uint64_t UnitSeed(uint64_t seed, int32_t unitIndex) {
    // Mixes the unit number with a value drawn from the seed, so unit n's plan does not depend on
    // how many units come before it.
    Rng mix(seed);
    Rng unit(mix.Next() ^ static_cast<uint64_t>(unitIndex) * 0xD1B54A32D192ED03ull);
    return unit.Next();
}

UnitPlan PlanUnit(uint64_t seed, int32_t unitIndex, int32_t firstRun, const Bench& bench) {
    const bool withK6 = bench.withK6;
    Rng rng(UnitSeed(seed, unitIndex));
    UnitPlan unit;
    unit.index = unitIndex;
    // With a K6 bench, 8..9 make a K6 (20%), 5..7 a serialised K5 (30%), 0..4 a fresh K5; without
    // one, 5..9 are all serialised (50%).
    const int32_t draw = rng.Below(10);
    const bool k6 = withK6 && draw >= 8;
    const bool serialised = !k6 && draw >= 5;
    unit.kind = k6 ? "k6" : (serialised ? "k5 serialised" : "k5 fresh");
    // A Max unit always has its WiFi module (the stations test it on every Max);
    // the others come with or without one.
    const bool isMax = rng.Chance(50);
    const bool hasWiFi = isMax || rng.Chance(50);
    const int32_t steps = 1 + rng.Below(3);
    int32_t position = 0;
    for (int32_t step = 0; step < steps; ++step) {
        std::string program = "qdtest-k6";
        if (!k6) {
            // A fresh unit's first step is always calibration; later steps, or any step of a
            // serialised unit, run the functional program 60% of the time.
            const bool functional = (step > 0 || serialised) && rng.Chance(60);
            program = functional ? "qdtest-functional" : "qdtest-calibration";
        }
        RunPlan run;
        run.unit = unitIndex;
        run.program = program;
        if (rng.Chance(75)) {
            const int32_t faults = 1 + rng.Below(3);
            uint32_t drawn = 0;
            // Stops once the wanted count is reached, or after 20 attempts, so a run can end with
            // fewer faults than drawn for, possibly none.
            for (int32_t tries = 0; tries < 20; ++tries) {
                int32_t have = static_cast<int32_t>(run.serverFaults.size());
                for (const std::string& f : run.deviceFaults) {
                    // A power cut's byte-count line belongs to its cut and is not counted as a
                    // fault of its own.
                    if (f.rfind("fault.power_cut_bytes", 0) != 0) ++have;
                }
                if (have >= faults) break;
                DrawFault(rng, program, k6, bench.onPostgres, &run, &drawn);
            }
        }
        unit.runs.push_back(run);
        // The recovery run repeats the same program with no faults, so the oracle can check the
        // unit comes back good.
        if (run.Faulted()) {
            RunPlan recovery;
            recovery.unit = unitIndex;
            recovery.program = program;
            recovery.recovery = true;
            unit.runs.push_back(recovery);
        }
    }
    std::string edition = unit.kind;
    // For example "k5 fresh, Max, WiFi"; K6 units keep only their kind.
    if (!k6) edition += std::string(isMax ? ", Max" : "") + (hasWiFi ? ", WiFi" : ", no WiFi");
    for (RunPlan& run : unit.runs) {
        run.unitKind = edition;
        // index numbers runs across all units from firstRun; position counts within the unit,
        // recovery runs included.
        run.index = firstRun + position;
        run.position = position++;
        run.scenario = UnitLines(run.program, isMax, hasWiFi);
        // Only the first run of a serialised unit presets it; unit 3 gets serial 450090003 and MAC
        // 5A1D40090003.
        if (serialised && run.position == 0) {
            char lines[128];
            std::snprintf(lines, sizeof lines,
                          "unit.serial = %u\nunit.mac = 5A1D4009%04X\nunit.calibrated = 1\n",
                          kPresetSerial + static_cast<uint32_t>(unitIndex % 9999),
                          static_cast<unsigned>(unitIndex % 9999));
            run.scenario += lines;
        }
        // Recovery runs have no device faults, so their scenario is only the unit lines.
        for (const std::string& line : run.deviceFaults) run.scenario += line + "\n";
    }
    return unit;
}

}  // namespace

const char* ServerFaultName(ServerFaultKind kind) {
    switch (kind) {
        case ServerFaultKind::kSlow:
            return "server.slow_at";
        case ServerFaultKind::kClose:
            return "server.close_at";
        case ServerFaultKind::kStatus500:
            return "server.status500_at";
        case ServerFaultKind::kDbRestart:
            return "server.db_restart_at";
        case ServerFaultKind::kKill:
        default:
            return "server.kill_at";
    }
}

// For example "run 5 unit 2.1 (k5 fresh, no WiFi) qdtest-calibration (no faults)".
std::string RunPlan::Describe() const {
    std::string text = "run " + std::to_string(index) + " unit " + std::to_string(unit) + "." +
                       std::to_string(position) + " (" + unitKind + ") " + program;
    if (recovery) text += " (fault-free, after faults)";
    if (!Faulted() && !recovery) text += " (no faults)";
    for (const std::string& f : deviceFaults) text += " [" + f + "]";
    for (const ServerFault& f : serverFaults) {
        text += std::string(" [") + ServerFaultName(f.kind) + " = " + std::to_string(f.at);
        if (f.kind == ServerFaultKind::kSlow) text += " " + std::to_string(f.delayMs) + "ms";
        text += "]";
    }
    return text;
}

std::vector<UnitPlan> PlanUnits(uint64_t seed, int32_t runCount, const Bench& bench) {
    std::vector<UnitPlan> units;
    int32_t planned = 0;
    // A unit's runs are kept whole, so the total can pass runCount by up to a unit's last few
    // runs.
    while (planned < runCount) {
        units.push_back(PlanUnit(seed, static_cast<int32_t>(units.size()), planned, bench));
        planned += static_cast<int32_t>(units.back().runs.size());
    }
    return units;
}

// Linear search over every planned run; -1 when no unit has a run with that index.
int32_t UnitOfRun(const std::vector<UnitPlan>& units, int32_t index) {
    for (const UnitPlan& unit : units) {
        for (const RunPlan& run : unit.runs) {
            if (run.index == index) return unit.index;
        }
    }
    return -1;
}

}  // namespace chaos
