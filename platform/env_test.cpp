#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    ScopedEnv scoped(&env);
    Env* e = GetEnv();
    EXPECT_EQ(&env, e);
    int64_t start = e->NowNanos();
    int64_t wall = e->WallSeconds();
    e->SleepMs(5000);
    EXPECT_EQ(5000000000LL, e->NowNanos() - start);
    EXPECT_EQ(wall + 5, e->WallSeconds());
    EXPECT_EQ(5000, env.totalSleptMs);
}

TEST(EnvTest, ScopedEnvRestoresPrevious) {
    FakeEnv outer;
    FakeEnv inner;
    {
        ScopedEnv a(&outer);
        {
            ScopedEnv b(&inner);
            EXPECT_EQ(&inner, GetEnv());
        }
        EXPECT_EQ(&outer, GetEnv());
    }
    EXPECT_EQ(SystemEnv(), GetEnv());
}

TEST(EnvTest, FakeConsoleInputEndsWithMinusOne) {
    FakeEnv env;
    env.input = "\n";
    EXPECT_EQ('\n', env.ReadConsoleChar());
    EXPECT_EQ(-1, env.ReadConsoleChar());
}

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
