// The TCP transport over a scripted socket layer: how each outcome of the
// layer (pieces, the peer's close, errors, time-outs) becomes a library code,
// and that every failure releases the socket so the next exchange connects
// afresh. Runs the same on every platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/tcp_transport.h"
#include "platform/fake_socket.h"

namespace {

using qdt::FakeSocketLayer;

// Request id 0x0102 (a function-76 exchange) and a well-formed reply to it.
const std::string kRequest("\x01\x02\x00\x00\x00\x02\x00\x4C", 8);
const std::string kReply("\x01\x02\x00\x00\x00\x04\x00\x4C\xAB\xCD", 10);

class TcpTransportSeamTest : public ::testing::Test {
  protected:
    int32_t Exchange() {
        uint8_t reply[64];
        std::memset(reply, 0, sizeof reply);
        size_t length = 0;
        const int32_t result = transport.Exchange(reinterpret_cast<const uint8_t*>(kRequest.data()),
                                                  kRequest.size(), reply, sizeof reply, &length);
        received.assign(reinterpret_cast<const char*>(reply), length);
        return result;
    }

    FakeSocketLayer layer;
    qdm::TcpTransport transport{&layer, qdt::SocketAddress{0x0A000002, 502}};
    std::string received;
};

TEST_F(TcpTransportSeamTest, ConnectsToTheEndpointAndReadsAReplyArrivingInPieces) {
    ASSERT_EQ(QDM_NOERROR, transport.Connect());
    EXPECT_EQ(0x0A000002u, layer.lastAddress.ipv4);
    EXPECT_EQ(502, layer.lastAddress.port);
    layer.QueueBytes(kReply.substr(0, 3));
    layer.QueueBytes(kReply.substr(3, 5));
    layer.QueueBytes(kReply.substr(8));
    ASSERT_EQ(QDM_NOERROR, Exchange());
    EXPECT_EQ(kReply, received);
    EXPECT_EQ(kRequest, layer.sent);
    EXPECT_EQ(1, layer.opens);
    EXPECT_EQ(1u, layer.openSockets.size());
}

TEST_F(TcpTransportSeamTest, EachFailureBecomesItsCodeAndReleasesTheSocket) {
    struct Case {
        const char* what;
        int32_t sendError;
        std::string firstBytes;  // queued before the outcome
        int step;                // 0: nothing more, 1: the peer's close, 2: a reset
        int32_t expected;
    };
    const Case cases[] = {
        {"no reply", 0, "", 0, QDM_REPLY_TIMEOUT},
        {"half a header, then silence", 0, kReply.substr(0, 4), 0, QDM_REPLY_TIMEOUT},
        {"closed before the reply", 0, "", 1, QDM_CONNECTION_LOST},
        {"closed mid-reply", 0, kReply.substr(0, 9), 1, QDM_CONNECTION_LOST},
        {"reset mid-reply", 0, kReply.substr(0, 7), 2, QDM_CONNECTION_LOST},
        {"send fails", qdt::kSocketConnectionReset, "", 0, QDM_SEND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSocketLayer fresh;
        qdm::TcpTransport local(&fresh, qdt::SocketAddress{qdt::kLoopbackIpv4, 5020});
        ASSERT_EQ(QDM_NOERROR, local.Connect());
        fresh.sendError = c.sendError;
        if (!c.firstBytes.empty()) fresh.QueueBytes(c.firstBytes);
        if (c.step == 1) fresh.QueueClose();
        if (c.step == 2) fresh.QueueError(qdt::kSocketConnectionReset);
        uint8_t reply[64];
        size_t length = 0;
        EXPECT_EQ(c.expected, local.Exchange(reinterpret_cast<const uint8_t*>(kRequest.data()),
                                             kRequest.size(), reply, sizeof reply, &length));
        EXPECT_TRUE(fresh.openSockets.empty());
        // The next exchange connects again and is answered.
        fresh.steps.clear();
        fresh.sendError = 0;
        fresh.QueueBytes(kReply);
        EXPECT_EQ(QDM_NOERROR, local.Exchange(reinterpret_cast<const uint8_t*>(kRequest.data()),
                                              kRequest.size(), reply, sizeof reply, &length));
        EXPECT_EQ(2, fresh.opens);
        EXPECT_EQ(0, fresh.unknownSocketUses);
    }
}

TEST_F(TcpTransportSeamTest, AConnectThatFailsFindsNoDeviceAndLeavesNoSocket) {
    for (int32_t error : {qdt::kSocketConnectionRefused, qdt::kSocketTimedOut}) {
        layer.connectError = error;
        EXPECT_EQ(QDM_DEVICE_NOT_FOUND, transport.Connect());
        EXPECT_TRUE(layer.openSockets.empty());
    }
    layer.connectError = 0;
    layer.openError = qdt::kSocketNotSocket;
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, transport.Connect());
    EXPECT_EQ(0, layer.unknownSocketUses);
}

TEST_F(TcpTransportSeamTest, AConnectionReadableWhileIdleIsOpenedAgainBeforeSending) {
    ASSERT_EQ(QDM_NOERROR, transport.Connect());
    layer.QueueBytes(kReply);
    ASSERT_EQ(QDM_NOERROR, Exchange());
    EXPECT_EQ(1, layer.opens);
    // The peer closed (or sent bytes nobody asked for) between exchanges.
    layer.readableNow = true;
    layer.QueueBytes(kReply);
    ASSERT_EQ(QDM_NOERROR, Exchange());
    EXPECT_EQ(2, layer.opens);
    EXPECT_EQ(1u, layer.openSockets.size());
    EXPECT_EQ(kReply, received);
}

}  // namespace
