/*
 * Checks the divider search against fixed results, including targets too low for any setting. Also
 * checks the lines the start-up timing check prints, using a fake clock with a fixed step.
 */
#include "sequencer/clock_divider.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fake_env.h"

namespace qdt {
namespace {

// Uses the start-up check's multiplier 32 and base clock 200000000, so these results match the
// check's printed lines.
ClockDividerPlan Plan(float target) {
    ClockDividerPlan plan = {};
    plan.target = target;
    plan.multiplier = kCheckMultiplier;
    plan.baseClock = kCheckBaseClock;
    EXPECT_EQ(0, CalculateClockDividers(&plan));
    return plan;
}

// At these targets M exceeds D*N*T even for D=14 (for 1000: 2.14e6 against 448000; for 6000:
// 2.84e6 against 2.688e6). Every divider is skipped and the plan comes back zeroed.
TEST(ClockDividerTest, LowTargetsFindNothing) {
    for (float target : {1000.0f, 3000.0f, 6000.0f}) {
        ClockDividerPlan plan = Plan(target);
        EXPECT_EQ(0.0f, plan.target);
        EXPECT_EQ(kNoClockSetting, plan.actual);
        EXPECT_EQ(0u, plan.multiplier);
        EXPECT_EQ(0u, plan.baseClock);
        EXPECT_EQ(0u, plan.ilckDiv);
    }
}

// 200e6 / (2*(6 + 128/512)) = 16e6 divided clock, /2 prescaler = 8e6 SPI clock, /(32*10) = exactly
// 25000.
TEST(ClockDividerTest, ExactSettingFor25000) {
    ClockDividerPlan plan = Plan(25000.0f);
    EXPECT_EQ(25000.0f, plan.actual);
    EXPECT_EQ(8000000.0f, plan.spiClock);
    EXPECT_EQ(10u, plan.ilckDiv);
    EXPECT_EQ(6u, plan.divInteger);
    EXPECT_EQ(128u, plan.divFraction);
    EXPECT_EQ(2u, plan.prescaler);
    EXPECT_EQ(0u, plan.prescalerIndex);
    EXPECT_EQ(16000000.0f, plan.dividedClock);
    EXPECT_EQ(25000.0f, plan.target);
    EXPECT_EQ(kCheckBaseClock, plan.baseClock);
}

// 7000 is the first target in steps of 1000 where D=14 passes the M test (2.98e6 against 3.136e6),
// and no smaller divider does. 200e6/32/2/448 is about 6975.45.
TEST(ClockDividerTest, FirstResultAt7000) {
    ClockDividerPlan plan = Plan(7000.0f);
    EXPECT_EQ(14u, plan.ilckDiv);
    EXPECT_EQ(2u, plan.prescaler);
    EXPECT_EQ(16u, plan.divInteger);
    EXPECT_EQ(0u, plan.divFraction);
    EXPECT_EQ(3125000.0f, plan.spiClock);
    EXPECT_NEAR(6975.4, plan.actual, 0.05);
}

TEST(ClockDividerTest, CheckPrintsWholeLines) {
    FakeEnv env;
    env.preciseStepNanos = 12345;  // each timed search spans 12345 ns
    RunClockDividerCheck(&env);
    std::vector<std::string> lines;
    std::istringstream in(env.console);
    for (std::string line; std::getline(in, line, '\n');) lines.push_back(line);
    ASSERT_EQ(50u, lines.size());
    EXPECT_EQ("Test 0.000, 12.0 us  Actual: -5000000.000, SPI CLK: 0.000, Ilck_div: 0   0, 0, 0\r",
              lines[0]);
    EXPECT_EQ(
        "Test 7000.000, 12.0 us  Actual: 6975.446, SPI CLK: 3125000.000, Ilck_div: 14   16, 0, 0\r",
        lines[6]);
    EXPECT_EQ(
        "Test 25000.000, 12.0 us  Actual: 25000.000, SPI CLK: 8000000.000, Ilck_div: 10   6, "
        "128, 0\r",
        lines[24]);
}

}  // namespace
}  // namespace qdt
