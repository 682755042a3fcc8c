// One full calibration-station run against the simulated bench, in one process:
// device transactions per test, the run's wall time, the waits the station is
// required to make (at the run's time scale), and the station's own overhead as
// the ratio of everything else to transactions x the bare loopback round trip.
//
//   station_run_bench [time-scale]      (default 50)

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "benchmarks/loopback_floor.h"
#include "platform/env.h"
#include "sequencer/catalogue.h"
#include "sequencer/runner.h"
#include "sim/bench.h"

namespace {

using Clock = std::chrono::steady_clock;

// The POSIX Env with a silent console and a tally of the waits the station asks for.
class CountingEnv : public qdt::Env {
  public:
    explicit CountingEnv(qdt::Env* base) : base_(base) {}
    int64_t NowNanos() override { return base_->NowNanos(); }
    int64_t PreciseNanos() override { return base_->PreciseNanos(); }
    int64_t WallSeconds() override { return base_->WallSeconds(); }
    void SleepMs(int64_t ms) override {
        requestedMs += ms;
        base_->SleepMs(ms);
    }
    void WriteConsole(const char*, size_t) override {}
    int ReadConsoleChar() override { return -1; }
    void PlaceConsole(int, int, int, int) override {}
    int32_t SocketStartup() override { return base_->SocketStartup(); }
    void SocketCleanup() override { base_->SocketCleanup(); }

    int64_t requestedMs = 0;

  private:
    qdt::Env* base_;
};

// Each selected test is called through a trampoline that notes the unit's
// transaction count and the wall time around it.
constexpr int kMaxWrapped = qdt::kMaxTests;
qdt::TestFunction g_original[kMaxWrapped];
uint32_t g_transactions[kMaxWrapped];
double g_seconds[kMaxWrapped];
sim::K5Model* g_unit = nullptr;

template <int I>
int Wrapped(qdt::TestContext* context) {
    const uint32_t before = g_unit->Counters().transactions;
    const Clock::time_point start = Clock::now();
    const int result = g_original[I](context);
    g_seconds[I] = std::chrono::duration<double>(Clock::now() - start).count();
    g_transactions[I] = g_unit->Counters().transactions - before;
    return result;
}

template <int... I>
constexpr std::array<qdt::TestFunction, sizeof...(I)> MakeTrampolines(
    std::integer_sequence<int, I...>) {
    return {Wrapped<I>...};
}
const auto kTrampolines = MakeTrampolines(std::make_integer_sequence<int, kMaxWrapped>{});

int WrappedList(qdt::TestContext* context, qdt::TestResult* results, const char** version) {
    int result = qdt::GetTestListK5(context, results, version);
    for (int i = 0; i < context->testCount; ++i) {
        g_original[i] = results[i].function;
        results[i].function = kTrampolines[i];
    }
    return result;
}

const qdt::ModuleRow kWrappedRegistry[] = {{"GetTestList", qdt::kK5ModuleId, WrappedList},
                                           {nullptr, 0, nullptr}};

// Median bare request/reply round trip on loopback (12 bytes each way), in seconds.
double BareRoundTrip() {
    return loopback_floor::MedianSeconds(loopback_floor::RunPingPong(12, 12, 0, 3000));
}

}  // namespace

int main(int argc, char** argv) {
    const char* scale = argc > 1 ? argv[1] : "50";
    setenv("QDTEST_TIME_SCALE", scale, 1);
    const double timeScale = std::atof(scale) > 0 ? std::atof(scale) : 1.0;

    char dirTemplate[] = "/tmp/qdtest-bench-run-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return 1;
    const std::string dir = dirTemplate;

    sim::Scenario scenario;
    std::string error;
    if (sim::LoadScenario(std::string(QDTEST_SOURCE_DIR) + "/sim/scenarios/good-unit.scn",
                          &scenario, &error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sim::Bench bench;
    sim::BenchConfig config;
    config.workDir = dir + "/work";
    if (bench.Start(config, scenario, &error) != 0) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    for (const auto& entry : bench.StationEnvironment()) {
        setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
    if (chdir(config.workDir.c_str()) != 0) return 1;
    g_unit = &bench.unit();

    const double rtt = BareRoundTrip();
    CountingEnv env(qdt::SystemEnv());
    qdt::ScopedEnv scoped(&env);
    bench.unit().ResetCounters();
    const Clock::time_point start = Clock::now();
    qdt::TestRunner runner(qdt::kCalibrationStationOptions, qdt::kK5ModuleId, kWrappedRegistry);
    runner.Run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const uint32_t total = bench.unit().Counters().transactions;
    bench.Stop();

    std::printf("%-26s %12s %10s\n", "test", "transactions", "wall s");
    for (int i = 0; i < runner.context.testCount; ++i) {
        std::printf("%-26s %12u %10.3f  %s\n", runner.results[i].name, g_transactions[i],
                    g_seconds[i], qdt::StatusWord(runner.results[i].status));
    }
    const double waits = static_cast<double>(env.requestedMs) / 1000.0 / timeScale;
    const double floor = total * rtt;
    std::printf("\nresult: %s\n", runner.overall);
    std::printf("time scale:                          %g\n", timeScale);
    std::printf("device transactions:                 %u\n", total);
    std::printf("wall time of the run:                %.3f s\n", wall);
    std::printf("required waits (%.1f s at scale 1):  %.3f s\n", env.requestedMs / 1000.0, waits);
    std::printf("bare loopback round trip:            %.1f us\n", rtt * 1e6);
    std::printf("transactions x round trip:           %.3f s\n", floor);
    std::printf("overhead ratio (wall - waits) / (transactions x round trip): %.2f\n",
                floor > 0 ? (wall - waits) / floor : 0.0);
    return 0;
}
