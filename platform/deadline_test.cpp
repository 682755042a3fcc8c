/*
 * Checks RemainingMsAt's rounding against fixed offsets from one moment, and DeadlineAfterMs
 * against clock readings taken around the call.
 */
#include "platform/deadline.h"

#include <gtest/gtest.h>

namespace qdt {
namespace {

TEST(DeadlineTest, RemainingMillisecondsRoundUpAndStopAtZero) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        microseconds left;
        int32_t expected;
    };
    const Case cases[] = {
        {"whole limit left", milliseconds(30000), 30000},
        {"a fraction under the limit", microseconds(29999001), 30000},
        {"the last fraction of a millisecond", microseconds(1), 1},
        {"half a millisecond", microseconds(500), 1},
        {"just over one millisecond", microseconds(1001), 2},
        {"reached", microseconds(0), 0},
        {"past", microseconds(-2500), 0},
    };
    // One shared moment serves every case, so the results don't depend on how long the test runs:
    // 1 µs left gives 1 ms and 1001 µs gives 2.
    const Deadline now = SteadyClock::now();
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, RemainingMsAt(now + c.left, now)) << c.name;
    }
}

TEST(DeadlineTest, ADeadlineIsTheLimitFromNow) {
    const Deadline before = SteadyClock::now();
    const Deadline deadline = DeadlineAfterMs(250);
    const Deadline after = SteadyClock::now();
    // The deadline is bracketed: at least 250 ms after the reading taken before the call, and at
    // most 250 ms after the reading taken after it.
    EXPECT_GE(deadline - before, std::chrono::milliseconds(250));
    EXPECT_LE(deadline - after, std::chrono::milliseconds(250));
    // No limit is no wait.
    for (int32_t none : {0, -5}) {
        const Deadline now = DeadlineAfterMs(none);
        EXPECT_EQ(0, RemainingMs(now)) << none;
    }
}

}  // namespace
}  // namespace qdt
