/*
 * Tests endpoint parsing on accepted and refused forms, checking that a refusal leaves both
 * outputs untouched. Also checks that raised signals call RequestStop until ClearStopTarget.
 */
#include "sim/program_util.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace sim {
namespace {

TEST(ProgramUtil, ParsesAddressAndPort) {
    std::string host;
    uint16_t port = 0;
    ASSERT_TRUE(ParseEndpoint("127.0.0.1:5001", &host, &port));
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ(5001, port);
    ASSERT_TRUE(ParseEndpoint("10.0.0.2:0", &host, &port));
    EXPECT_EQ("10.0.0.2", host);
    EXPECT_EQ(0, port);
}

TEST(ProgramUtil, RefusesEndpointsOfAnotherForm) {
    std::string host = "kept";
    uint16_t port = 7;
    // The bad cases are: no colon, an empty host, an empty port, a port just over range, a
    // trailing non-digit, and a number that overflows strtoul.
    const char* const bad[] = {"127.0.0.1",     ":5001",       "127.0.0.1:",
                               "1.2.3.4:65536", "1.2.3.4:50x", "1.2.3.4:99999999999999999999999"};
    for (const char* text : bad) {
        EXPECT_FALSE(ParseEndpoint(text, &host, &port)) << text;
        EXPECT_EQ("kept", host) << text;
        EXPECT_EQ(7, port) << text;
    }
}

struct FakeServer {
    std::atomic<int> stops{0};
    void RequestStop() { ++stops; }
};

TEST(ProgramUtil, SignalsStopTheServerUntilCleared) {
    FakeServer server;
    StopServerOnSignals(&server);
    // raise runs the handler before it returns in this single-threaded test, so the count is 2
    // right after the two calls.
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(2, server.stops.load());
    ClearStopTarget();
    raise(SIGTERM);
    EXPECT_EQ(2, server.stops.load());
    signal(SIGINT, SIG_DFL);  // the test program stays stoppable
    signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace sim
