/*
 * Tests the IPv4 parser over valid and malformed texts, then drives the system socket layer
 * against a loopback peer: a round trip ending in an orderly close, a receive time-out, a reset
 * and a refused connect. The fixture opens and connects a socket per test and closes it in
 * TearDown; each test accepts on the peer before the peer sends or closes.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/loopback_peer_test_util.h"

namespace qdt {
namespace {

TEST(ParseIpv4, TakesFourDecimalPartsOnly) {
    struct Case {
        const char* text;
        bool valid;
        uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"192.168.1.50", true, 0xC0A80132},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"01.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"", false, 0},
        {"1..2.3", false, 0},
        {"1000.1.1.1", false, 0},
        {"1.2.3.-4", false, 0},
        {"localhost", false, 0},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a refused text leaves the output untouched.
        uint32_t address = 0x12345678;
        EXPECT_EQ(c.valid, ParseIpv4(c.text, &address)) << c.text;
        EXPECT_EQ(c.valid ? c.address : 0x12345678u, address) << c.text;
    }
    // Null text is refused, with a null output too.
    EXPECT_FALSE(ParseIpv4(nullptr, nullptr));
}

// The system's layer against a peer on loopback: the error numbers pinned here
// are the platform's own (errno values on POSIX, WSA numbers on Windows).
class SystemSocketTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Only a socket that Open succeeded on is closed.
        if (sock != kInvalidSocket) layer->Close(sock);
    }
    int32_t OpenAndConnect() {
        const int32_t opened = layer->Open(&sock);
        if (opened != 0) return opened;
        return layer->Connect(sock, SocketAddress{kLoopbackIpv4, peer.port()}, 5000);
    }
    int32_t Receive(std::string* out, int32_t timeoutMs) {
        char buffer[64];
        // Starts nonzero so the check below proves that a failed receive resets the count to 0.
        size_t got = 99;
        const int32_t result = layer->Receive(sock, buffer, sizeof buffer, timeoutMs, &got);
        // On failure nothing of the buffer is kept, so *out is empty.
        out->assign(buffer, result == 0 ? got : 0);
        if (result != 0) {
            EXPECT_EQ(0u, got);
        }
        return result;
    }

    testing_peer::LoopbackPeer peer;
    SocketLayer* layer = SystemSocketLayer();
    SocketHandle sock = kInvalidSocket;
};

TEST_F(SystemSocketTest, CarriesBytesBothWaysAndSeesTheOrderlyClose) {
    ASSERT_EQ(0, OpenAndConnect());
    ASSERT_TRUE(peer.Accept());
    size_t sent = 0;
    ASSERT_EQ(0, layer->Send(sock, "serial\r\n", 8, 1000, &sent));
    EXPECT_EQ(8u, sent);
    EXPECT_EQ("serial\r\n", peer.Receive(64));
    // Nothing is readable yet: the peer has taken the request but not answered.
    EXPECT_FALSE(layer->ReadableNow(sock));
    peer.Send("200 0x1\r\n");
    std::string got;
    ASSERT_EQ(0, Receive(&got, 5000));
    EXPECT_EQ("200 0x1\r\n", got);
    peer.Close();
    // After the peer's orderly close a receive succeeds with no bytes, and the waiting end of
    // stream makes the socket readable at once.
    ASSERT_EQ(0, Receive(&got, 5000));
    EXPECT_EQ("", got);
    EXPECT_TRUE(layer->ReadableNow(sock));
}

TEST_F(SystemSocketTest, ASilentPeerIsATimeOut) {
    ASSERT_EQ(0, OpenAndConnect());
    ASSERT_TRUE(peer.Accept());
    std::string got;
    // A 50 ms wait with nothing sent ends as the platform's time-out number, not as a close.
    EXPECT_EQ(kSocketTimedOut, Receive(&got, 50));
    // The connection is still usable after the time-out.
    peer.Send("late");
    ASSERT_EQ(0, Receive(&got, 5000));
    EXPECT_EQ("late", got);
}

TEST_F(SystemSocketTest, AResetIsTheResetErrorNumber) {
    ASSERT_EQ(0, OpenAndConnect());
    ASSERT_TRUE(peer.Accept());
    peer.Reset();
    std::string got;
    const int32_t result = Receive(&got, 5000);
#ifdef _WIN32
    // wine's closesocket ends the connection in order even with a zero
    // linger time: the peer sent no reset to see.
    if (result == 0 && got.empty()) GTEST_SKIP() << "the peer's reset arrived as a close";
#endif
    EXPECT_EQ(kSocketConnectionReset, result);
}

TEST_F(SystemSocketTest, NothingListeningIsARefusedConnect) {
    peer.StopListening();
    // With no listener on the port, the connect fails at once as refused instead of waiting out
    // its 5000 ms.
    EXPECT_EQ(kSocketConnectionRefused, OpenAndConnect());
}

}  // namespace
}  // namespace qdt
