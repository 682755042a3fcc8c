// The test-server client over a scripted socket layer: what each outcome of
// the platform's sockets (start-up, open, connect, pieces, close, reset,
// silence) makes of a request, on every platform, with the platform's own
// error numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "platform/fake_platform.h"
#include "platform/fake_socket.h"
#include "station/server.h"

namespace qdt {
namespace {

constexpr const char* kHelloLine = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n";

class ServerSeamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CopyText(link.address, "192.168.7.9");
        link.port = 5001;
    }

    int32_t ConnectLink() {
        return Connect(&link, kStationProgramName, 0.65, kHelloJigCode, kServerPassword);
    }

    FakeEnv env;
    FakeSocketLayer sockets;
    Platform platform = PlatformWith(&env, &sockets);
    ServerLink link = UnconnectedServerLink(&platform);
};

TEST_F(ServerSeamTest, ConnectsToTheServerAndExchangesTheHello) {
    sockets.QueueBytes("20");
    sockets.QueueBytes("0\r\n");
    ASSERT_EQ(0, ConnectLink());
    EXPECT_EQ(0xC0A80709u, sockets.lastAddress.ipv4);
    EXPECT_EQ(5001, sockets.lastAddress.port);
    EXPECT_EQ(kServerConnectTimeoutMs, sockets.lastConnectTimeoutMs);
    EXPECT_EQ(kHelloLine, sockets.sent);
    EXPECT_NE(kInvalidSocket, link.sock);
    EXPECT_EQ(1, env.socketStartups);
}

TEST_F(ServerSeamTest, ConnectFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        int32_t startup;
        int32_t openError;
        int32_t connectError;
        int32_t expected;
        bool socketKept;  // the unconnected socket stays in the link
    };
    const Case cases[] = {
        {"layer does not start", kSocketStartupFailed, 0, 0, kSocketLayerStartFailed, false},
        {"layer is not 2.2", kSocketStartupWrongVersion, 0, 0, kSocketLayerWrongVersion, false},
        {"no socket", 0, kSocketNotSocket, 0, kSocketNotSocket, false},
        {"refused", 0, 0, kSocketConnectionRefused, kServerConnectFailed, true},
        {"no answer in time", 0, 0, kSocketTimedOut, kServerConnectFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnv localEnv;
        FakeSocketLayer local;
        const Platform localPlatform = PlatformWith(&localEnv, &local);
        localEnv.socketStartupResult = c.startup;
        local.openError = c.openError;
        local.connectError = c.connectError;
        ServerLink l = UnconnectedServerLink(&localPlatform);
        EXPECT_EQ(c.expected,
                  Connect(&l, kStationProgramName, 0.65, kHelloJigCode, kServerPassword));
        EXPECT_EQ(c.socketKept, l.sock != kInvalidSocket);
        EXPECT_EQ("", local.sent);
        // A link left with its unconnected socket fails at its first reply read.
        uint32_t serial = 0;
        if (c.socketKept) {
            EXPECT_EQ(kSocketTimedOut, RequestSerial(&l, &serial));
        } else {
            EXPECT_EQ(kServerNotConnected, RequestSerial(&l, &serial));
        }
        EXPECT_EQ(kInvalidSocket, l.sock);
        EXPECT_TRUE(local.openSockets.empty());
    }
}

TEST_F(ServerSeamTest, AFailedReplyReadGivesTheLayersNumberAndPutsTheLinkDown) {
    struct Case {
        const char* name;
        std::string before;  // bytes that arrive first
        int step;            // 0: silence, 1: the server closes, 2: a reset
        int32_t expected;
    };
    const Case cases[] = {
        {"no reply", "", 0, kSocketTimedOut},
        // No error number from the layer: the request finds status 0.
        {"closed instead of a reply", "", 1, kServerNoStatus},
        {"reset instead of a reply", "", 2, kSocketConnectionReset},
        {"half a line, then silence", "200 0x1A", 0, kServerReplyNoLineEnd},
        {"half a line, then a reset", "200 0x1A", 2, kServerReplyNoLineEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockets.steps.clear();
        sockets.QueueBytes("200\r\n");
        ASSERT_EQ(0, ConnectLink());
        if (!c.before.empty()) sockets.QueueBytes(c.before);
        if (c.step == 1) sockets.QueueClose();
        if (c.step == 2) sockets.QueueError(kSocketConnectionReset);
        uint32_t serial = 7;
        EXPECT_EQ(c.expected, RequestSerial(&link, &serial));
        EXPECT_EQ(7u, serial);
        EXPECT_EQ(kInvalidSocket, link.sock);
        EXPECT_TRUE(sockets.openSockets.empty());
        EXPECT_EQ(kServerNotConnected, RequestSerial(&link, &serial));
    }
}

// The reply read waits its whole limit: the wait is given the milliseconds
// left rounded up, so a reply that comes in the limit's last fraction of a
// millisecond is still taken, not counted as a time-out.
TEST_F(ServerSeamTest, TheReplyWaitIsGivenItsWholeLimit) {
    sockets.QueueBytes("200\r\n");
    ASSERT_EQ(0, ConnectLink());
    uint32_t serial = 0;
    EXPECT_EQ(kSocketTimedOut, RequestSerial(&link, &serial));
    EXPECT_EQ(kServerReplyTimeoutMs, sockets.lastReceiveTimeoutMs);
}

TEST_F(ServerSeamTest, EachReplyTakesOnlyItsOwnLine) {
    sockets.QueueBytes("200\r\n");
    ASSERT_EQ(0, ConnectLink());
    // Two replies arrive together: the first request takes only the first line.
    sockets.QueueBytes("200 0x1AD29B92\r\n200 0x5A1D40002001\r\n");
    sockets.sent.clear();
    uint32_t serial = 0;
    ASSERT_EQ(0, RequestSerial(&link, &serial));
    EXPECT_EQ(0x1AD29B92u, serial);
    uint64_t mac = 0;
    ASSERT_EQ(0, RequestMAC(&link, &mac));
    EXPECT_EQ(0x5A1D40002001u, mac);
    EXPECT_EQ("serial\r\nmac\r\n", sockets.sent);
}

// What waits on a fresh connection is the server's word on it (a server over
// its connection limit answers 421 and closes on accept): it answers the
// hello. Input waiting before any later request came unasked and is never a
// reply: nothing is sent, the socket is released.
TEST_F(ServerSeamTest, InputWaitingAnswersTheHelloButNoLaterRequest) {
    sockets.readableNow = true;
    sockets.QueueBytes("421\r\n");
    EXPECT_EQ(421, ConnectLink());
    EXPECT_EQ(kHelloLine, sockets.sent);

    sockets.QueueBytes("200\r\n");
    link.sock = kInvalidSocket;
    ASSERT_EQ(0, ConnectLink());
    sockets.sent.clear();
    sockets.readableNow = true;
    sockets.QueueBytes("200 0x5A1D40002001\r\n");
    uint64_t mac = 7;
    ServerReply reply;
    EXPECT_EQ(kServerUnaskedInput, RequestMAC(&link, &mac, &reply));
    EXPECT_STREQ("200 0x5A1D40002001", reply.text);
    EXPECT_EQ(7u, mac);
    EXPECT_EQ("", sockets.sent);
    EXPECT_EQ(kInvalidSocket, link.sock);
    EXPECT_TRUE(sockets.steps.empty());
    EXPECT_EQ(kServerNotConnected, RequestMAC(&link, &mac));
}

}  // namespace
}  // namespace qdt
