/*
 * Tests parsing of QDTEST_TIME_SCALE, the FakeEnv clock and console, the way Wait and PollPause
 * reach SleepNamed with their name and kind, and that the system clocks never run backwards.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/fake_env.h"

namespace qdt {
namespace {

TEST(EnvTest, TimeScaleFromEnvironment) {
    struct Case {
        const char* value;
        int64_t scale;
    };
    const Case cases[] = {{nullptr, 1}, {"", 1},  {"10", 10}, {"0", 1},
                          {"-3", 1},    {"x", 1}, {"5x", 1},  {"1", 1}};
    for (const Case& c : cases) {
        // setenv and unsetenv are the POSIX calls; the variable is unset at the end so that no
        // later test reads a leftover value.
        if (c.value == nullptr)
            unsetenv("QDTEST_TIME_SCALE");
        else
            setenv("QDTEST_TIME_SCALE", c.value, 1);
        EXPECT_EQ(c.scale, TimeScaleFromEnvironment()) << (c.value ? c.value : "unset");
    }
    unsetenv("QDTEST_TIME_SCALE");
}

TEST(EnvTest, FakeClockMovesOnlyOnSleep) {
    FakeEnv env;
    Env* e = &env;
    int64_t start = e->NowNanos();
    int64_t wall = e->WallSeconds();
    e->SleepMs(5000);
    EXPECT_EQ(5000000000LL, e->NowNanos() - start);
    // FakeEnv's WallSeconds adds the whole seconds of the fake clock to wallSeconds, so 5000 ms
    // moves it on by exactly 5.
    EXPECT_EQ(wall + 5, e->WallSeconds());
    EXPECT_EQ(5000, env.totalSleptMs);
}

// Records each named sleep as it reaches the Env, and sleeps it on the fake clock.
class NamingEnv : public FakeEnv {
  public:
    struct Named {
        int64_t ms;
        std::string name;
        SleepKind kind;
    };
    // Calls SleepMs itself because FakeEnv moves its clock and totals there; a NamingEnv that
    // skipped it would leave totalSleptMs at 0.
    void SleepNamed(int64_t ms, const char* name, SleepKind kind) override {
        named.push_back({ms, name, kind});
        SleepMs(ms);
    }
    std::vector<Named> named;
};

TEST(EnvTest, NamedSleepsReachTheEnvWithNameAndKind) {
    NamingEnv env;
    Wait(&env, 500, "point settling");
    PollPause(&env, 10, "meter reading");
    ASSERT_EQ(2u, env.named.size());
    EXPECT_EQ(500, env.named[0].ms);
    EXPECT_EQ("point settling", env.named[0].name);
    EXPECT_EQ(SleepKind::kRequired, env.named[0].kind);
    EXPECT_EQ(10, env.named[1].ms);
    EXPECT_EQ("meter reading", env.named[1].name);
    EXPECT_EQ(SleepKind::kPoll, env.named[1].kind);
    EXPECT_EQ(510, env.totalSleptMs);
}

// FakeEnv keeps the base SleepNamed, which forwards to SleepMs, so each named sleep counts as one
// sleepCalls.
TEST(EnvTest, AnEnvThatIgnoresNamesStillSleepsNamedSleeps) {
    FakeEnv env;
    Wait(&env, 2000, "clock set wait");
    PollPause(&env, 100, "stream data");
    EXPECT_EQ(2100, env.totalSleptMs);
    EXPECT_EQ(2, env.sleepCalls);
    EXPECT_EQ(2100000000LL, env.NowNanos());
}

TEST(EnvTest, FakeConsoleInputEndsWithMinusOne) {
    FakeEnv env;
    env.input = "\n";
    EXPECT_EQ('\n', env.ReadConsoleChar());
    // After the single scripted byte, input is at its end.
    EXPECT_EQ(-1, env.ReadConsoleChar());
}

// Only checks that values do not decrease; NowNanos is the scaled clock, PreciseNanos the unscaled
// one.
TEST(EnvTest, PosixClockIsMonotonic) {
    Env* e = SystemEnv();
    int64_t a = e->NowNanos();
    int64_t b = e->NowNanos();
    EXPECT_LE(a, b);
    int64_t c = e->PreciseNanos();
    int64_t d = e->PreciseNanos();
    EXPECT_LE(c, d);
}

}  // namespace
}  // namespace qdt
