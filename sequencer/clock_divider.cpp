/*
 * Searches every setting of a clock-divider chain (final divider, even prescaler,
 * integer-plus-fraction divider) for the output rate closest to a requested one, and times fifty
 * such searches at start-up. CalculateClockDividers reads target, multiplier and base clock from
 * the plan, then overwrites the whole plan with the best setting, or with zeros and actual
 * kNoClockSetting when no setting qualifies. RunClockDividerCheck feeds it targets of 1000 to
 * 50000 and prints each result.
 */
#include "sequencer/clock_divider.h"

#include <cmath>
#include <cstring>

#include "platform/console.h"
#include "platform/env.h"

namespace qdt {

namespace {
const uint32_t kFinalDividers[] = {14, 12, 10, 8, 6, 4, 2};
const uint32_t kFractions[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256};
constexpr uint32_t kFirstPrescaler = 2;
constexpr uint32_t kLastPrescaler = 66;
constexpr uint32_t kFractionSteps = 512;
constexpr float kFractionStep = 0.001953125f;  // 1/512
}  // namespace

int CalculateClockDividers(ClockDividerPlan* plan) {
    // Every expression below is float; each operation rounds once, in the order written.
    const float T = plan->target;
    const uint32_t N = plan->multiplier;
    const uint32_t baseClock = plan->baseClock;
    const float F = static_cast<float>(baseClock);
    // M is the least product D*N*T a final divider must reach. For T=25000, M = 3.5e6 + 2e6 =
    // 5.5e6, so with N=32, D=6 gives 4.8e6 and is skipped, while D=8 gives 6.4e6 and passes.
    const float M = T / 50000.0f * 7000000.0f + 2000000.0f;
    float best = kNoClockSetting;
    ClockDividerPlan found;
    std::memset(&found, 0, sizeof found);

    for (uint32_t D : kFinalDividers) {
        if (M > static_cast<float>(D * N) * T) continue;
        uint32_t k = 0;
        // k tracks the prescaler's position as h = 2 + 2k, so h=2 is index 0 and h=66 is index 32.
        for (uint32_t h = kFirstPrescaler; h <= kLastPrescaler; h += 2, ++k) {
            for (uint32_t l : kFractions) {
                // A nonzero fraction is tried only when h*D is a multiple of 512/l. For example,
                // h=2 and D=10 give 20, a multiple of 4 = 512/128, so l=128 is allowed.
                if (l != 0 && (h * D) % (kFractionSteps / l) != 0) continue;
                uint32_t t = 512;
                uint32_t u = 512;
                // Binary search on the integer part t: it starts at 512, and the step u halves
                // from 256 down to 1. t moves up when the rate x is above T and down when it is
                // below, and every t visited is a candidate.
                for (;;) {
                    const float fraction = static_cast<float>(l) * kFractionStep;
                    const float divider = 2.0f * (static_cast<float>(t) + fraction);
                    const float v = F / divider;
                    const float w = v / static_cast<float>(h);
                    const float x = w / static_cast<float>(N * D);
                    // A candidate wins only when it is strictly closer to T and within both
                    // ceilings. Because best starts at -5e6, the first candidate within the
                    // ceilings always wins, and on ties the earlier one stays.
                    if (w <= kSpiClockCeiling && std::fabs(x - T) < std::fabs(best - T) &&
                        v <= kDividedClockCeiling) {
                        best = x;
                        found.target = T;
                        found.multiplier = N;
                        found.ilckDiv = D;
                        found.prescaler = h;
                        found.prescalerIndex = k;
                        found.spiClock = w;
                        found.divInteger = t;
                        found.divFraction = l;
                        found.dividedClock = v;
                        found.baseClock = baseClock;
                    }
                    if (u < 2) break;
                    u /= 2;
                    t = x > T ? t + u : t - u;
                }
            }
        }
    }
    // When no candidate qualified, found is still zeroed, so target, multiplier and baseClock read
    // back as 0 beside kNoClockSetting.
    found.actual = best;
    *plan = found;
    return 0;
}

void RunClockDividerCheck(Env* env) {
    for (int a = 0; a < kCheckPasses; ++a) {
        ClockDividerPlan plan;
        std::memset(&plan, 0, sizeof plan);
        plan.target = static_cast<float>(a) * 1000.0f + 1000.0f;
        plan.multiplier = kCheckMultiplier;
        plan.baseClock = kCheckBaseClock;
        int64_t start = env->PreciseNanos();
        CalculateClockDividers(&plan);
        int64_t end = env->PreciseNanos();
        // Whole microseconds, printed with one decimal.
        // NOLINTNEXTLINE(bugprone-integer-division)
        double elapsedMicros = static_cast<double>((end - start) / 1000);
        Print(env, "Test %0.03f, %.01f us", plan.target, elapsedMicros);
        Print(env, "  Actual: %.03f, SPI CLK: %.03f, Ilck_div: %i ", plan.actual, plan.spiClock,
              static_cast<int>(plan.ilckDiv));
        Print(env, "  %i, %i, %i\r\n", static_cast<int>(plan.divInteger),
              static_cast<int>(plan.divFraction), static_cast<int>(plan.prescalerIndex));
    }
}

}  // namespace qdt
