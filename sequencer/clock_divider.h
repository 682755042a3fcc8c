// Search for the clock-divider chain that gives a requested rate from the base
// clock, and the start-up check that times fifty such searches.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace qdt {

struct ClockDividerPlan {
    float target;
    float actual;
    uint32_t multiplier;
    uint32_t ilckDiv;
    uint32_t prescaler;
    uint32_t prescalerIndex;
    float spiClock;
    uint32_t divInteger;
    uint32_t divFraction;
    float dividedClock;
    uint32_t baseClock;
};

// Rate given when no setting was found.
constexpr float kNoClockSetting = -5000000.0f;
constexpr float kSpiClockCeiling = 10000000.0f;
constexpr float kDividedClockCeiling = 50000000.0f;
constexpr uint32_t kCheckBaseClock = 200000000;
constexpr uint32_t kCheckMultiplier = 32;
constexpr int kCheckPasses = 50;

// Searches the settings for target, multiplier and baseClock and writes the
// record back (all in single precision). Returns 0.
int CalculateClockDividers(ClockDividerPlan* plan);

// The start-up check: fifty searches for 1000 to 50000, each timed on env's
// precise clock and printed.
void RunClockDividerCheck(Env* env);

}  // namespace qdt
