/*
 * Exercises ModbusServer end to end over loopback TCP, with a K5Model as the device. The tests
 * open real client sockets against a server listening on a system-chosen port and compare whole
 * reply ADUs. The Client helper reads replies by their MBAP length with a poll time-out, so a
 * missing reply shows as kTimedOut and a socket closed by the server as kClosed. The cases cover
 * the request context passed to the model, a burst of connections, several listen addresses,
 * Listen's refusals, bad headers, requests split or joined across sends, clients that vanish, the
 * model's no-reply and drop faults, and shutdown.
 */
#include "sim/modbus_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/adu_test_util.h"
#include "sim/k5_model.h"

namespace sim {
namespace {

using namespace testing_util;

// Bound on every wait for the server in these tests.
constexpr int kWaitMs = 3000;
// How long a reply that must not come is waited for.
constexpr int kSilenceMs = 300;

// These distinguish a whole reply, a socket closed by the server, and silence past the time-out.
enum ReadOutcome { kGotReply, kClosed, kTimedOut };

// A blocking test client whose every read has a time-out.
class Client {
  public:
    ~Client() { Close(); }
    bool Connect(const char* address, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address, &where.sin_addr);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    bool Send(const Bytes& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Reads one whole ADU by its MBAP length.
    ReadOutcome Read(Bytes* reply, int timeoutMs = kWaitMs) {
        reply->clear();
        size_t want = kMbapPrefixBytes;
        // recv is asked for no more than is still wanted, so the size passes exactly through the
        // prefix length and the bytes of any following ADU stay in the socket.
        while (reply->size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return kTimedOut;
            uint8_t buffer[kMaxAduBytes];
            const ssize_t n = recv(fd_, buffer, want - reply->size(), 0);
            if (n <= 0) return kClosed;
            reply->insert(reply->end(), buffer, buffer + n);
            // Once the prefix is in, the length field at offset 4 extends want: a field of 5 means
            // the prefix plus 5 more bytes.
            if (reply->size() == kMbapPrefixBytes) want += qdt::GetU16BE(reply->data() + 4);
        }
        return kGotReply;
    }
    Bytes Exchange(const Bytes& request) {
        Bytes reply;
        EXPECT_TRUE(Send(request));
        EXPECT_EQ(kGotReply, Read(&reply));
        return reply;
    }

  private:
    int fd_ = -1;
};

// A feedback request with a single read frame for two registers starting at the product-id
// register.
Bytes ReadProductId(uint16_t transaction) {
    Bytes pdu{kFunctionFeedback};
    ReadFrame(&pdu, kProductIdRegister, 2);
    return Adu(pdu, transaction);
}

Bytes ProductIdReply(uint16_t transaction) {
    // The feedback reply is the function byte followed by the two registers' four bytes, with no
    // byte count.
    Bytes reply = Adu({kFunctionFeedback, 0x40, 0xA0, 0x00, 0x00}, transaction);
    return reply;
}

class ModbusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. Tag 5 is checked back in the request context
        // below.
        ASSERT_EQ(0, server.Listen("127.0.0.1", 0, 5, &port));
        ASSERT_EQ(0, server.Start());
    }

    K5Model model{qdt::SystemEnv()};
    ModbusServer server{&model};
    uint16_t port = 0;
};

TEST_F(ModbusServerTest, ExchangesAndTellsTheModelWhereTheRequestCameIn) {
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(ProductIdReply(0x0102), client.Exchange(ReadProductId(0x0102)));
    // Function 7 is not served, so the reply is exception 0x87 with the illegal-function code.
    EXPECT_EQ(Adu({0x87, kExceptionIllegalFunction}, 0x0103), client.Exchange(Adu({0x07}, 0x0103)));
    const RequestContext context = model.LastRequestContext();
    EXPECT_EQ(5, context.interfaceTag);
    EXPECT_EQ(0x7F000001u, context.localAddress);
    EXPECT_EQ(port, context.localPort);
    EXPECT_GT(context.connectionId, 0);
}

// Standard Modbus tools open many connections at once (a poller per point):
// all of them are taken and answered.
TEST_F(ModbusServerTest, ABurstOfFortyConnectionsIsServed) {
    constexpr int kBurst = 40;
    Client clients[kBurst];
    for (Client& client : clients) ASSERT_TRUE(client.Connect("127.0.0.1", port));
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(clients[i].Send(ReadProductId(static_cast<uint16_t>(i + 1)))) << i;
    }
    for (int i = 0; i < kBurst; ++i) {
        Bytes reply;
        ASSERT_EQ(kGotReply, clients[i].Read(&reply)) << i;
        EXPECT_EQ(ProductIdReply(static_cast<uint16_t>(i + 1)), reply) << i;
    }
    // Every connection in the burst counts as accepted, since 40 is below kMaxConnections.
    EXPECT_EQ(kBurst, server.AcceptedConnections());
}

TEST(ModbusServerAddresses, ServesSeveralAddressesFromOneLoop) {
    K5Model model{qdt::SystemEnv()};
    ModbusServer server(&model);
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    uint16_t ports[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, server.Listen(addresses[i], 0, i, &ports[i]));
    ASSERT_EQ(0, server.Start());
    // Served in the reverse of listening order, so each request's tag and address must come from
    // its own listener rather than the last one opened.
    for (int i = 2; i >= 0; --i) {
        Client client;
        ASSERT_TRUE(client.Connect(addresses[i], ports[i])) << addresses[i];
        EXPECT_EQ(ProductIdReply(7), client.Exchange(ReadProductId(7)));
        EXPECT_EQ(i, model.LastRequestContext().interfaceTag);
        EXPECT_EQ(0x7F000001u + static_cast<uint32_t>(i), model.LastRequestContext().localAddress);
    }
    server.Stop();
}

TEST(ModbusServerAddresses, ListenRefusals) {
    K5Model model{qdt::SystemEnv()};
    ModbusServer server(&model);
    uint16_t port = 0;
    EXPECT_EQ(kServerBadAddress, server.Listen("localhost", 0, 0, &port));
    EXPECT_EQ(kServerBadAddress, server.Listen(nullptr, 0, 0, &port));
    ASSERT_EQ(0, server.Listen("127.0.0.1", 0, 0, &port));
    // Binding the same port again fails while the first listener holds it.
    EXPECT_EQ(kServerSocketError, server.Listen("127.0.0.1", port, 1, nullptr));
    ASSERT_EQ(0, server.Start());
    EXPECT_EQ(kServerRunning, server.Start());
    EXPECT_EQ(kServerRunning, server.Listen("127.0.0.1", 0, 1, nullptr));
}

// A bad header closes that connection only; a client beside it is served.
TEST_F(ModbusServerTest, BadBytesCloseOnlyThatConnection) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"protocol id 1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x4C, 0x00, 0xEA, 0x60, 0x02}},
        {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"length 1531", {0x00, 0x01, 0x00, 0x00, 0x05, 0xFB}},
        {"noise", Bytes(40, 0xFF)},
        {"no function byte", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
    };
    Client bystander;
    ASSERT_TRUE(bystander.Connect("127.0.0.1", port));
    for (const Case& c : cases) {
        Client bad;
        ASSERT_TRUE(bad.Connect("127.0.0.1", port)) << c.what;
        ASSERT_TRUE(bad.Send(c.bytes)) << c.what;
        Bytes reply;
        EXPECT_EQ(kClosed, bad.Read(&reply)) << c.what;
        // The bystander's exchange after each bad client shows that the loop kept running and
        // still serves others.
        EXPECT_EQ(ProductIdReply(9), bystander.Exchange(ReadProductId(9))) << c.what;
    }
}

// Requests are read whole by their length however the bytes arrive.
TEST_F(ModbusServerTest, SplitAndBackToBackRequests) {
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    const Bytes request = ReadProductId(0x0A01);
    // One byte per send exercises reassembly across many recv calls.
    for (uint8_t byte : request) ASSERT_TRUE(client.Send(Bytes{byte}));
    Bytes reply;
    ASSERT_EQ(kGotReply, client.Read(&reply));
    EXPECT_EQ(ProductIdReply(0x0A01), reply);

    Bytes both = ReadProductId(0x0A02);
    const Bytes second = ReadProductId(0x0A03);
    both.insert(both.end(), second.begin(), second.end());
    // Two requests in one send: the second is served only after the first reply has gone, and the
    // replies come back in order.
    ASSERT_TRUE(client.Send(both));
    ASSERT_EQ(kGotReply, client.Read(&reply));
    EXPECT_EQ(ProductIdReply(0x0A02), reply);
    ASSERT_EQ(kGotReply, client.Read(&reply));
    EXPECT_EQ(ProductIdReply(0x0A03), reply);
}

TEST_F(ModbusServerTest, ClientsThatVanishMidRequest) {
    const Bytes request = ReadProductId(1);
    // Cuts at 3 bytes, at 6 bytes, and one byte short of the whole request; none of these may
    // reach the model.
    for (size_t cut : {size_t{3}, size_t{6}, request.size() - 1}) {
        Client gone;
        ASSERT_TRUE(gone.Connect("127.0.0.1", port));
        ASSERT_TRUE(gone.Send(Bytes(request.begin(), request.begin() + cut)));
        gone.Close();
    }
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(ProductIdReply(2), client.Exchange(ReadProductId(2)));
    // Only the last client's request counts as a transaction, so no partial request was handed on.
    EXPECT_EQ(1u, model.Counters().transactions);
}

TEST_F(ModbusServerTest, NoReplyKeepsTheConnectionAndDropClosesIt) {
    K5Faults faults;
    // With noReplyAt set to 1, the first request gets no reply, yet the same connection still
    // serves the next one.
    faults.noReplyAt = 1;
    model.SetFaults(faults);
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(client.Send(ReadProductId(1)));
    Bytes reply;
    EXPECT_EQ(kTimedOut, client.Read(&reply, kSilenceMs));
    EXPECT_EQ(ProductIdReply(2), client.Exchange(ReadProductId(2)));

    faults = K5Faults{};
    // With dropConnectionAt set to 1, the next request closes this connection, while a new client
    // is still served.
    faults.dropConnectionAt = 1;
    model.SetFaults(faults);
    ASSERT_TRUE(client.Send(ReadProductId(3)));
    EXPECT_EQ(kClosed, client.Read(&reply));
    Client next;
    ASSERT_TRUE(next.Connect("127.0.0.1", port));
    EXPECT_EQ(ProductIdReply(4), next.Exchange(ReadProductId(4)));
}

TEST_F(ModbusServerTest, StopClosesConnectionsAndListeners) {
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(ProductIdReply(1), client.Exchange(ReadProductId(1)));
    // After Stop, the open client sees the close, and a new connect is refused because the
    // listener is gone.
    server.Stop();
    Bytes reply;
    EXPECT_EQ(kClosed, client.Read(&reply));
    Client late;
    EXPECT_FALSE(late.Connect("127.0.0.1", port));
    EXPECT_EQ(0, server.ConnectionCount());
}

}  // namespace
}  // namespace sim
