#include "fuzz/fuzz_support.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/env.h"

namespace {

// libFuzzer runs millions of inputs in one process: whatever one input leaves in
// the shared fake Env must be gone before the next, or counters overflow and
// clocks run off.
TEST(FuzzSupportTest, FreshEnvStartsEveryCounterAndClockAfresh) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    env->sleepCalls = INT_MAX;
    env->totalSleptMs = LLONG_MAX / 2;
    env->nowNanos = LLONG_MAX / 2;
    env->preciseStepNanos = 7;
    env->console = "left over";
    env->input = "x";
    env->inputPosition = 1;
    env->placements = INT_MAX;
    env->socketStartups = INT_MAX;
    env->socketCleanups = INT_MAX;

    qdt::FakeEnv* again = fuzz::FreshEnv();
    ASSERT_EQ(again, env);
    EXPECT_EQ(env->sleepCalls, 0);
    EXPECT_EQ(env->totalSleptMs, 0);
    EXPECT_EQ(env->nowNanos, 0);
    EXPECT_EQ(env->preciseStepNanos, 0);
    EXPECT_TRUE(env->console.empty());
    EXPECT_TRUE(env->input.empty());
    EXPECT_EQ(env->inputPosition, 0u);
    EXPECT_EQ(env->placements, 0);
    EXPECT_EQ(env->socketStartups, 0);
    EXPECT_EQ(env->socketCleanups, 0);
    // The next input can sleep without overflowing anything.
    env->SleepMs(5);
    EXPECT_EQ(env->sleepCalls, 1);
}

}  // namespace
