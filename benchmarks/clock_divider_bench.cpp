// Time of the start-up clock-divider search: one search per target, and the
// whole fifty-target check (without console output).
#include <benchmark/benchmark.h>

#include <cstring>

#include "sequencer/clock_divider.h"

namespace {

// memset zeroes every field first; targets then step by 1000 from 1000, so pass 0 gives 1000 and
// pass 49 gives 50000.
qdt::ClockDividerPlan Plan(int pass) {
    qdt::ClockDividerPlan plan;
    std::memset(&plan, 0, sizeof plan);
    plan.target = static_cast<float>(pass) * 1000.0f + 1000.0f;
    plan.multiplier = qdt::kCheckMultiplier;
    plan.baseClock = qdt::kCheckBaseClock;
    return plan;
}

void BM_FiftyTargetSearch(benchmark::State& state) {
    for (auto _ : state) {
        for (int a = 0; a < qdt::kCheckPasses; ++a) {
            qdt::ClockDividerPlan plan = Plan(a);
            qdt::CalculateClockDividers(&plan);
            // DoNotOptimize keeps the compiler from dropping a search whose result nothing reads.
            benchmark::DoNotOptimize(plan);
        }
    }
    // The count of searches, marked kIsRate and kInvert, is shown as seconds per search; kIs1000
    // sets the base used for the unit prefix.
    state.counters["per_search_us"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * qdt::kCheckPasses,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_FiftyTargetSearch)->Unit(benchmark::kMicrosecond);

void BM_SingleSearch(benchmark::State& state) {
    // The argument is the pass number, so the Args 0, 6, 24 and 49 time targets 1000, 7000, 25000
    // and 50000.
    const int pass = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qdt::ClockDividerPlan plan = Plan(pass);
        qdt::CalculateClockDividers(&plan);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_SingleSearch)->Arg(0)->Arg(6)->Arg(24)->Arg(49)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
