// The log's rate limit: a few lines per key and window, then one line saying
// how many were held back.
#include "qdts/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qdts {
namespace {

class RateLimitedLogTest : public ::testing::Test {
  protected:
    std::vector<std::string> lines;
    // Burst 3 and a 60 s window; the sink captures every line it receives, in order.
    RateLimitedLog log{[this](const std::string& line) { lines.push_back(line); }, 3, 60000};
};

TEST_F(RateLimitedLogTest, EachKeyGetsItsBurstThenOneSummaryPerWindow) {
    // Writes at 0 to 99 ms all fall in one window of this key: 3 pass and 97 are counted.
    for (int i = 0; i < 100; ++i) log.Write("10.0.0.9", "WARN refused " + std::to_string(i), i);
    log.Write("10.0.0.7", "WARN refused other", 100);
    EXPECT_EQ((std::vector<std::string>{"WARN refused 0", "WARN refused 1", "WARN refused 2",
                                        "WARN refused other"}),
              lines);
    // Nothing more until the window is over; then the count, once.
    log.Flush(59999);
    EXPECT_EQ(4u, lines.size());
    // The window opened at 0 ends exactly here, as 60000 - 0 reaches the window length.
    log.Flush(60000);
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("WARN [10.0.0.9] suppressed 97 similar lines in the last 60 s", lines[4]);
    log.Flush(200000);
    EXPECT_EQ(5u, lines.size()) << "a key that held nothing back writes no summary";
}

TEST_F(RateLimitedLogTest, AWriteAfterTheWindowSummarisesAndStartsANewOne) {
    for (int i = 0; i < 5; ++i) log.Write("k", "line", 0);
    // 61000 - 0 passes the window, so the summary of the 2 held-back lines comes before "later",
    // which opens a new window.
    log.Write("k", "later", 61000);
    EXPECT_EQ(
        (std::vector<std::string>{"line", "line", "line",
                                  "WARN [k] suppressed 2 similar lines in the last 60 s", "later"}),
        lines);
}

TEST_F(RateLimitedLogTest, FlushAllEndsTheOpenWindows) {
    for (int i = 0; i < 4; ++i) log.Write("k", "line", 0);
    // With all set, the window ends after 1 ms even though 60 s have not passed.
    log.Flush(1, true);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("WARN [k] suppressed 1 similar lines in the last 60 s", lines[3]);
}

TEST(LogLineTest, CarriesItsLevel) {
    EXPECT_EQ("INFO a", LogLine(LogLevel::kInfo, "a"));
    EXPECT_EQ("WARN b", LogLine(LogLevel::kWarn, "b"));
    EXPECT_EQ("ERROR c", LogLine(LogLevel::kError, "c"));
}

}  // namespace
}  // namespace qdts
