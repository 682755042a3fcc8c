// The library over real loopback TCP against scripted peers: opening over
// "USB" and TCP, framing, transaction ids, exceptions, failures and time-outs,
// and the register encodings on the wire.
#include "dravlekm/tcp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "dravlekm/QDM.h"
#include "dravlekm/scripted_peer_test_util.h"

namespace qdm_test {
namespace {

// Function code 76 (0x4C) is the byte after the unit id in every feedback request and the first
// byte of a normal reply. An exception reply to it starts with 0xCC, which is 76 with the high bit
// set (76 + 128 = 204), as the exception cases below show.
constexpr uint8_t kFeedbackFunction = 76;

// A function-76 packet in a 1536-byte buffer: the station's header (ids and unit 0) and body.
void FillFeedbackPacket(uint8_t* packet, const Bytes& body) {
    // The whole 1536 bytes are zeroed first, so every byte past the ADU is zero. The
    // malformed-reply test builds a second packet the same way and compares the two, and that
    // comparison relies on these zeros.
    std::memset(packet, 0, QDM_MBFB_PACKET_SIZE);
    // The transaction, protocol and unit fields are all 0 here. The library writes its own
    // transaction id on the wire, as the recorded requests below show (1, then 2).
    Bytes adu = Adu(0, 0, 0, Bytes{kFeedbackFunction});
    adu.insert(adu.end(), body.begin(), body.end());
    // The MBAP length field counts the bytes that follow it: the unit id plus the PDU. It is
    // therefore the ADU size minus the six bytes of transaction id, protocol id and length. With
    // the four-byte read body the ADU is 7 + 1 + 4 = 12 bytes, so the length is 6, which is the
    // 0x00 0x06 in the expected request.
    qdm::PutU16BE(&adu[4], static_cast<uint16_t>(adu.size() - 6));
    std::memcpy(packet, adu.data(), adu.size());
}

// A read of two registers at 60000: the reply carries four data bytes.
const Bytes kReadBody = {0x00, 0xEA, 0x60, 0x02};
// The reply PDU is function 76 and then the four data bytes 0x12345678. In the packet, the first
// data byte sits at offset 8, after the 7-byte MBAP header and the function byte, which is why
// later checks read packet[8] == 0x12.
const Bytes kReadReplyPdu = {kFeedbackFunction, 0x12, 0x34, 0x56, 0x78};

// Opens a TCP handle to the peer (port through QDM_TCP_PORT).
int32_t OpenTcp(const ScriptedPeer& peer, int32_t* handle) {
    // The scripted peer listens on its own loopback port rather than kModbusTcpPort (502), so the
    // port is supplied through QDM_TCP_PORT. The setting is held by an object local to this
    // function, for this one open.
    ScopedEnvVar port("QDM_TCP_PORT", std::to_string(peer.port()).c_str());
    // Over "QDM_ctTCP" the identifier is the dotted IPv4 host. "localhost" and "127.0.1" are
    // refused there as invalid parameters, as the refusal test checks.
    return QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.1", handle);
}

// The packet is refilled on each call because a successful exchange leaves the reply in it. The
// error output starts at -1, so the expectation proves that the out-parameter is written and that
// it equals the return value.
int32_t Feedback(int32_t handle, uint8_t* packet) {
    FillFeedbackPacket(packet, kReadBody);
    int32_t error = -1;
    int32_t result = QDM_MBFBComm(handle, 0, packet, &error);
    EXPECT_EQ(result, error);
    return result;
}

TEST(TcpLibrary, OpensOverUsbAndTcpAndExchangesFeedbackPackets) {
    for (bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "USB" : "TCP");
        // The peer has no scripted actions. Both exchanges are answered with kReadReplyPdu, which
        // is the second constructor argument.
        ScriptedPeer peer({}, kReadReplyPdu);
        int32_t handle = 0;
        if (usb) {
            ScopedEnvVar endpoint("QDM_USB_ENDPOINT", peer.Endpoint().c_str());
            ASSERT_EQ(QDM_NOERROR, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
        } else {
            ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
        }
        // A successful open yields a positive handle. Failed opens elsewhere in this file are
        // checked to write 0.
        EXPECT_GT(handle, 0);
        uint8_t packet[QDM_MBFB_PACKET_SIZE];
        // Two exchanges run on one handle so that the transaction ids can be seen to advance.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
            // The reply is left in the packet: its header, then the read data.
            const Bytes expected = Adu(static_cast<uint16_t>(i + 1), 0, 0, kReadReplyPdu);
            // The reply header carries transaction id i + 1, the id the library put on its
            // request. The peer's reply with that id is left in the packet as it came.
            EXPECT_EQ(expected, Bytes(packet, packet + expected.size()));
        }
        const std::vector<Bytes> requests = peer.requests();
        ASSERT_EQ(2u, requests.size());
        // The library's transaction ids (1, then 2); the rest as the station built it.
        EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x00, 0xEA, 0x60, 0x02}),
                  requests[0]);
        // The second request's transaction id is read big-endian from its first two bytes and must
        // be 2.
        EXPECT_EQ(2, qdm::GetU16BE(&requests[1][0]));
        // A single accepted connection shows that both exchanges used the socket opened by
        // QDM_OpenS.
        EXPECT_EQ(1, peer.accepted());
        EXPECT_EQ(QDM_NOERROR, QDM_Close(handle));
        // After QDM_Close the same handle number is refused with QDM_INVALID_HANDLE instead of
        // reaching the peer.
        EXPECT_EQ(QDM_INVALID_HANDLE, Feedback(handle, packet));
    }
}

// Each case names an endpoint that either does not parse or has nothing accepting on it. Every
// case is reported as QDM_DEVICE_NOT_FOUND, not QDM_INVALID_PARAMETER, because the endpoint and
// port come from the environment rather than from the call's arguments.
TEST(TcpLibrary, OpenFindsNoDevice) {
    // The endpoint uses a loopback port the helper reports as free, so the connect finds no
    // listener.
    const std::string nothing = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    struct Case {
        const char* connection;
        const char* identifier;
        const char* usbEndpoint;  // nullptr: unset
        const char* tcpPort;      // nullptr: unset
    };
    // A separate free port is used for the TCP cases, where the port comes from QDM_TCP_PORT.
    const std::string freePort = std::to_string(FreeLoopbackPort());
    // The USB endpoints fail in turn on: unset, empty, no colon, an empty port, port 0, port
    // 65536, trailing text after the digits, an octet of 256, and an empty host. These match
    // ParsePort's rule of a whole-text decimal 1..65535 and ParseEndpoint's dotted-IPv4 host. The
    // TCP cases use a free port and two ports ParsePort refuses.
    const Case cases[] = {
        {"QDM_ctUSB", "QDM_idANY", nullptr, nullptr},
        {"QDM_ctUSB", "QDM_idANY", nothing.c_str(), nullptr},
        {"QDM_ctUSB", "QDM_idANY", "", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.1", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.1:", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.1:0", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.1:65536", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.1:50x", nullptr},
        {"QDM_ctUSB", "QDM_idANY", "127.0.0.256:502", nullptr},
        {"QDM_ctUSB", "QDM_idANY", ":502", nullptr},
        {"QDM_ctTCP", "127.0.0.1", nullptr, freePort.c_str()},
        {"QDM_ctTCP", "127.0.0.1", nullptr, "0"},
        {"QDM_ctTCP", "127.0.0.1", nullptr, "port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.connection) + " " + (c.usbEndpoint ? c.usbEndpoint : "-") + " " +
                     (c.tcpPort ? c.tcpPort : "-"));
        // A null value leaves the variable unset, as the Case field comments say. Each case
        // therefore starts with exactly the endpoint and port it names.
        ScopedEnvVar usb("QDM_USB_ENDPOINT", c.usbEndpoint);
        ScopedEnvVar tcp("QDM_TCP_PORT", c.tcpPort);
        // The handle is preset to 77 so that the check below proves a failed open writes 0 to it.
        int32_t handle = 77;
        EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", c.connection, c.identifier, &handle));
        EXPECT_EQ(0, handle);
    }
}

// The peer is reachable by both routes, so every refusal here must come from checking the texts.
// The zero accepted count at the end shows that no refused open ever connected.
TEST(TcpLibrary, OpenRefusesBadTexts) {
    ScriptedPeer peer;
    ScopedEnvVar usb("QDM_USB_ENDPOINT", peer.Endpoint().c_str());
    ScopedEnvVar tcp("QDM_TCP_PORT", std::to_string(peer.port()).c_str());
    struct Case {
        const char* device;
        const char* connection;
        const char* identifier;
    };
    // The cases are: an unknown device type, an unknown connection type, a USB identifier other
    // than "QDM_idANY", a null in each position, and TCP identifiers that are not a whole dotted
    // IPv4 address (three octets, "localhost", "QDM_idANY", empty).
    const Case cases[] = {
        {"QDM_dtK6", "QDM_ctUSB", "QDM_idANY"}, {nullptr, "QDM_ctUSB", "QDM_idANY"},
        {"QDM_dtK5", "QDM_ctETH", "QDM_idANY"}, {"QDM_dtK5", nullptr, "QDM_idANY"},
        {"QDM_dtK5", "QDM_ctUSB", "470012345"}, {"QDM_dtK5", "QDM_ctUSB", nullptr},
        {"QDM_dtK5", "QDM_ctTCP", "127.0.1"},   {"QDM_dtK5", "QDM_ctTCP", "localhost"},
        {"QDM_dtK5", "QDM_ctTCP", "QDM_idANY"}, {"QDM_dtK5", "QDM_ctTCP", ""},
    };
    for (const Case& c : cases) {
        int32_t handle = 77;
        EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_OpenS(c.device, c.connection, c.identifier, &handle))
            << (c.device ? c.device : "-") << " " << (c.connection ? c.connection : "-") << " "
            << (c.identifier ? c.identifier : "-");
        EXPECT_EQ(0, handle);
    }
    // A null handle pointer is refused in the same way.
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", nullptr));
    EXPECT_EQ(0, peer.accepted());
}

TEST(TcpLibrary, ExceptionRepliesMapToTheirCodes) {
    struct Case {
        Bytes replyPdu;
        int32_t expected;
    };
    // In the short form, 0xCC is followed by one exception code, which maps to
    // QDM_MODBUS_EXCEPTION_BASE + code. In the four-byte form, code 4 is followed by a big-endian
    // device code; a device code of 0 falls back to BASE + 4. Lengths of 1, 3 and 5 bytes are
    // malformed, and so is 0x83, because it answers function 3, not 76.
    const Case feedbackCases[] = {
        {{0xCC, 0x02}, QDM_MODBUS_EXCEPTION_BASE + 2},
        {{0xCC, 0x04, 0x09, 0x36}, QDM_FLASH_BUSY_RETRY},  // extended form: 2358 unchanged
        {{0xCC, 0x04, 0x00, 0xCB}, QDM_STREAM_ALREADY_RUNNING},
        {{0xCC, 0x04, 0x00, 0x00}, QDM_MODBUS_EXCEPTION_BASE + 4},  // device code 0 is no success
        {{0xCC}, QDM_MALFORMED_REPLY},
        {{0xCC, 0x04, 0x09}, QDM_MALFORMED_REPLY},
        {{0xCC, 0x04, 0x09, 0x36, 0x00}, QDM_MALFORMED_REPLY},
        {{0x83, 0x02}, QDM_MALFORMED_REPLY},  // the exception of another function
    };
    // The peer answers in script order: the eight feedback replies, then 0x83 0x02 for the
    // register read, then 0x90 with an extended code for the register write.
    std::deque<Action> script;
    for (const Case& c : feedbackCases) script.push_back(Answer(c.replyPdu));
    script.push_back(Answer({0x83, 0x02}));
    script.push_back(Answer({0x90, 0x04, 0x09, 0x36}));
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    for (const Case& c : feedbackCases) {
        EXPECT_EQ(c.expected, Feedback(handle, packet)) << testing::PrintToString(c.replyPdu);
    }
    double value = 0;
    // Here 0x83 does match the request's function (3 | 0x80), so its code 2 maps to BASE + 2. The
    // same bytes were malformed as an answer to a feedback request.
    EXPECT_EQ(QDM_MODBUS_EXCEPTION_BASE + 2, QDM_eReadAddress(handle, 60000, QDM_UINT32, &value));
    // 0x90 is the exception form of the write function 0x10. Its extended device code maps as it
    // does for function 76.
    EXPECT_EQ(QDM_FLASH_BUSY_RETRY, QDM_eWriteAddress(handle, 43712, QDM_FLOAT32, 100.0));
    QDM_Close(handle);
}

TEST(TcpLibrary, MalformedRepliesAreRefusedAndTheNextExchangeWorks) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> reply;
    };
    // Each reply differs from a good one in one field: the transaction id plus one, transaction id
    // 0, protocol id 1, unit 1, function 0x4D instead of 76, an empty PDU, or an MBAP length of 0
    // with nothing after the six-byte prefix.
    const Case cases[] = {
        {"other transaction id",
         [](const Bytes& r) { return Adu(qdm::GetU16BE(&r[0]) + 1, 0, 0, kReadReplyPdu); }},
        {"transaction id 0", [](const Bytes&) { return Adu(0, 0, 0, kReadReplyPdu); }},
        {"protocol id 1",
         [](const Bytes& r) { return Adu(qdm::GetU16BE(&r[0]), 1, 0, kReadReplyPdu); }},
        {"other unit",
         [](const Bytes& r) { return Adu(qdm::GetU16BE(&r[0]), 0, 1, kReadReplyPdu); }},
        {"other function",
         [](const Bytes& r) {
             // The reply is built from the received request, so only the function byte (77) is
             // wrong.
             return ReplyTo(r, {0x4D, 0x12, 0x34, 0x56, 0x78});
         }},
        {"no function code", [](const Bytes& r) { return ReplyTo(r, {}); }},
        {"length 0",
         [](const Bytes& r) {
             // Setting the length field to 0 and cutting the reply at six bytes leaves neither a
             // unit id nor a function code.
             Bytes b = ReplyTo(r, kReadReplyPdu);
             qdm::PutU16BE(&b[4], 0);
             return Bytes(b.begin(), b.begin() + 6);
         }},
    };
    std::deque<Action> script;
    for (const Case& c : cases) {
        // Every bad reply is followed by a good one. Each case therefore spends exactly two
        // exchanges, and the script stays in step with the loop below.
        script.push_back(Action{c.reply});
        script.push_back(Answer(kReadReplyPdu));
    }
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillFeedbackPacket(packet, kReadBody);
        uint8_t before[QDM_MBFB_PACKET_SIZE];
        EXPECT_EQ(QDM_MALFORMED_REPLY, Feedback(handle, packet));
        // The bad reply is not handed over: the buffer still holds the request.
        FillFeedbackPacket(before, kReadBody);
        // From offset 8 on, which is the body after the header and function byte, the packet must
        // still equal a freshly built request. None of the refused reply's bytes may have been
        // copied in.
        EXPECT_EQ(0, std::memcmp(before + 8, packet + 8, QDM_MBFB_PACKET_SIZE - 8));
        // The exchange after each refusal gets a normal answer, and its first data byte 0x12 lands
        // at offset 8.
        ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
        EXPECT_EQ(0x12, packet[8]);
    }
    QDM_Close(handle);
}

TEST(TcpLibrary, RegisterRepliesOfTheWrongShapeAreMalformed) {
    std::deque<Action> script = {
        Answer({0x03, 0x04, 0x00, 0x01, 0x00, 0x02}),  // four bytes where two are due
        Answer({0x03, 0x02, 0x00}),                    // byte count says two, one follows
        Answer({0x10, 0xA8, 0x40, 0x00, 0x02}),        // write echo of another address
        Answer({0x10, 0xAA, 0xC0, 0x00, 0x01}),        // write echo of another count
    };
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    double value = 5;
    // The first reply gives a byte count of 4 where a one-register UINT16 read needs 2. The second
    // reply claims 2 bytes but carries only 1.
    EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eReadAddress(handle, 2005, QDM_UINT16, &value));
    EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eReadAddress(handle, 2005, QDM_UINT16, &value));
    // Neither failed read touched the output, which still holds its preset 5.
    EXPECT_EQ(5, value);
    // 43712 is 0xAAC0. The first echo names 0xA840, a different address. The second names the
    // right address but a count of 1 where a FLOAT32 write needs 2.
    EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eWriteAddress(handle, 43712, QDM_FLOAT32, 1.0));
    EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eWriteAddress(handle, 43712, QDM_FLOAT32, 1.0));
    QDM_Close(handle);
}

TEST(TcpLibrary, ReplyLongerThanTheBufferIsRefusedWithoutOverrun) {
    // Guard bytes right after the 1536-byte packet must survive.
    struct Guarded {
        uint8_t packet[QDM_MBFB_PACKET_SIZE];
        uint8_t guard[64];
    } buffer;
    // This PDU would give an MBAP length of 1537 and a reply 7 bytes longer than the packet. The
    // call must fail as too long, and the guard bytes after the packet must not be touched.
    Bytes longPdu(QDM_MBFB_PACKET_SIZE, 0xEE);  // 6 + 1 + 1536 bytes in all
    longPdu[0] = kFeedbackFunction;
    // A UINT32 read expects a 6-byte PDU. This one is 300 bytes, and the call reports
    // QDM_REPLY_TOO_LONG rather than QDM_MALFORMED_REPLY.
    Bytes longRead(300, 0x11);  // longer than any function-3 reply
    longRead[0] = 0x03;
    longRead[1] = 0x04;
    std::deque<Action> script = {Answer(longPdu), Answer(kReadReplyPdu), Answer(longRead),
                                 Answer({0x03, 0x04, 0x00, 0x00, 0x01, 0x00})};
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    std::memset(buffer.guard, 0x5A, sizeof buffer.guard);
    EXPECT_EQ(QDM_REPLY_TOO_LONG, Feedback(handle, buffer.packet));
    for (uint8_t b : buffer.guard) ASSERT_EQ(0x5A, b);
    // At least the final byte of the packet must not hold the long reply's 0xEE fill.
    EXPECT_NE(0xEE, buffer.packet[QDM_MBFB_PACKET_SIZE - 1]);
    // The rest of the long reply does not confuse the next exchange.
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, buffer.packet));
    EXPECT_EQ(0x12, buffer.packet[8]);
    double value = 0;
    EXPECT_EQ(QDM_REPLY_TOO_LONG, QDM_eReadAddress(handle, 60000, QDM_UINT32, &value));
    ASSERT_EQ(QDM_NOERROR, QDM_eReadAddress(handle, 60000, QDM_UINT32, &value));
    // The reply's four data bytes 00 00 01 00 read big-endian as 0x00000100, which is 256.
    EXPECT_EQ(256, value);
    QDM_Close(handle);
}

// The transport is used directly here. The request carries transaction id 7, which the peer's
// reply copies. A 20-byte PDU makes a 27-byte reply: capacity 26 is one byte short and is refused,
// and 27 fits exactly.
TEST(TcpTransport, NeverWritesPastTheCallersCapacity) {
    const Bytes pdu(20, 0xEE);  // a 27-byte reply
    ScriptedPeer peer({Answer(pdu), Answer(pdu)});
    qdt::SocketAddress endpoint{0, 0};
    ASSERT_TRUE(qdm::ParseEndpoint(peer.Endpoint().c_str(), &endpoint));
    // The transport runs over the platform's real sockets with default ConnectionSettings.
    qdm::TcpTransport transport(qdt::SystemSocketLayer(), endpoint);
    ASSERT_EQ(QDM_NOERROR, transport.Connect());
    const Bytes request = Adu(7, 0, 0, {kFeedbackFunction});
    uint8_t buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    size_t length = 0;
    EXPECT_EQ(QDM_REPLY_TOO_LONG,
              transport.Exchange(request.data(), request.size(), buffer, 26, &length));
    // The reply is read straight into the buffer: what lies within the
    // capacity may be taken, nothing past it.
    for (size_t i = 26; i < sizeof buffer; ++i) ASSERT_EQ(0x5A, buffer[i]) << i;
    // After the refusal the transport reconnects by itself, and the second scripted answer arrives
    // on the new connection.
    ASSERT_EQ(QDM_NOERROR, transport.Exchange(request.data(), request.size(), buffer, 27, &length));
    EXPECT_EQ(27u, length);
    // The byte just past a reply that fits exactly is left untouched.
    EXPECT_EQ(0x5A, buffer[27]);
}

TEST(TcpLibrary, ReplyFillingTheWholeBufferIsAccepted) {
    // The PDU is 1529 bytes. With the 7-byte MBAP header the reply fills exactly the 1536-byte
    // packet, which is the largest reply accepted.
    Bytes fullPdu(QDM_MBFB_PACKET_SIZE - 7, 0xEE);
    fullPdu[0] = kFeedbackFunction;
    ScriptedPeer peer({Answer(fullPdu)});
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
    EXPECT_EQ(0xEE, packet[QDM_MBFB_PACKET_SIZE - 1]);
    QDM_Close(handle);
}

TEST(TcpLibrary, PeerClosingMidExchangeLosesTheConnection) {
    // Nine of the reply's twelve bytes are sent: the whole header, the function byte and one data
    // byte.
    auto partial = [](const Bytes& r) {
        Bytes b = ReplyTo(r, kReadReplyPdu);
        return Bytes(b.begin(), b.begin() + 9);
    };
    // The trailing true in each action makes the peer close its side after that action, so no more
    // bytes will come.
    std::deque<Action> script = {
        Action{partial, 0, true},  // part of the reply, then gone
        Action{{}, 0, true},       // gone without a word
        Answer(kReadReplyPdu),
    };
    auto peer = std::make_unique<ScriptedPeer>(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(*peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    // A close in mid-reply and a close before any reply both become QDM_CONNECTION_LOST.
    EXPECT_EQ(QDM_CONNECTION_LOST, Feedback(handle, packet));
    EXPECT_EQ(QDM_CONNECTION_LOST, Feedback(handle, packet));
    // The device is back (a restart): the handle connects again by itself.
    EXPECT_EQ(QDM_NOERROR, Feedback(handle, packet));
    // There are three accepted connections, one per exchange, because each lost connection was
    // opened again before the next request.
    EXPECT_EQ(3, peer->accepted());
    // Nothing listens any more.
    peer.reset();
    // With no listener left, the failed reconnect inside an exchange is reported as
    // QDM_CONNECTION_LOST. It is not the QDM_DEVICE_NOT_FOUND that Connect reports.
    EXPECT_EQ(QDM_CONNECTION_LOST, Feedback(handle, packet));
    QDM_Close(handle);
}

TEST(TcpLibrary, IdleConnectionClosedByThePeerIsOpenedAgain) {
    Action answerThenClose = Answer(kReadReplyPdu);
    // The peer closes its side right after answering the first request.
    answerThenClose.closeAfter = true;
    ScriptedPeer peer({answerThenClose}, kReadReplyPdu);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
    // Let the close arrive before the next request.
    for (int i = 0; i < 400 && peer.closed() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(1, peer.closed());
    // The extra pause gives the close time to reach the client socket. The transport then finds
    // the idle socket readable and opens a new connection before sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(QDM_NOERROR, Feedback(handle, packet));
    // The second accepted connection is the one opened again for the second exchange.
    EXPECT_EQ(2, peer.accepted());
    QDM_Close(handle);
}

TEST(TcpLibrary, BytesSentAfterTheReplyCloseTheConnectionButNotTheReply) {
    // The reply and, in the same segment, bytes nobody asked for.
    Action withTail{[](const Bytes& request) {
        Bytes bytes = ReplyTo(request, kReadReplyPdu);
        // The stray bytes form a second well-formed reply with the same transaction id. If they
        // were read, they would pass for the next answer.
        const Bytes stray = ReplyTo(request, {kFeedbackFunction, 0xDE, 0xAD, 0xBE, 0xEF});
        bytes.insert(bytes.end(), stray.begin(), stray.end());
        return bytes;
    }};
    ScriptedPeer peer({withTail}, kReadReplyPdu);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
    // The first reply is taken whole, and nothing of the tail leaks into the packet's data.
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56, 0x78}), Bytes(packet + 8, packet + 12));
    // The stray bytes are never read as the next reply: a new connection carries it.
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56, 0x78}), Bytes(packet + 8, packet + 12));
    EXPECT_EQ(2, peer.accepted());
    QDM_Close(handle);
}

TEST(TcpTransport, ReplyArrivingInPiecesIsReadWhole) {
    // Part of the reply (inside the prefix, the prefix, beyond it), then after a
    // pause the rest.
    const Bytes pdu(300, 0xEE);
    // The split points are 3, which falls inside the six-byte prefix before the length is
    // complete; 6, which is exactly the prefix; and 100, which is inside the PDU. The rest follows
    // after 30 ms.
    for (size_t splitAt : {3u, 6u, 100u}) {
        Action split = Answer(pdu);
        split.splitAt = splitAt;
        split.splitDelayMs = 30;
        ScriptedPeer peer({split});
        qdt::SocketAddress endpoint{0, 0};
        ASSERT_TRUE(qdm::ParseEndpoint(peer.Endpoint().c_str(), &endpoint));
        qdm::TcpTransport transport(qdt::SystemSocketLayer(), endpoint);
        ASSERT_EQ(QDM_NOERROR, transport.Connect());
        const Bytes request = Adu(9, 0, 0, {kFeedbackFunction});
        // 512 bytes holds the 307-byte reply: 7 header bytes plus the 300-byte PDU.
        uint8_t buffer[512];
        size_t length = 0;
        ASSERT_EQ(QDM_NOERROR, transport.Exchange(request.data(), request.size(), buffer,
                                                  sizeof buffer, &length))
            << splitAt;
        EXPECT_EQ(ReplyTo(request, pdu), Bytes(buffer, buffer + length)) << splitAt;
    }
}

TEST(TcpLibrary, PeerThatNeverAnswersTimesOutAndItsLateReplyIsNeverTaken) {
    // The first reply comes long after the time-out, with the first request's id.
    Action late = Answer({kFeedbackFunction, 0xDE, 0xAD, 0xBE, 0xEF});
    // The 400 ms delay exceeds the 250 ms reply time-out set below, so the reply can only arrive
    // after the exchange has given up.
    late.delayMs = 400;
    ScriptedPeer peer({late}, kReadReplyPdu);
    ScopedReplyTimeout shortTimeout(250);  // for the handle opened next
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QDM_REPLY_TIMEOUT, Feedback(handle, packet));
    // The two-second bound shows that the short time-out was honoured rather than a longer
    // default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The handle keeps its short time-out: the next request is sent once the
    // late reply has gone out, so that the peer is free to answer it.
    std::this_thread::sleep_for(std::chrono::milliseconds(late.delayMs));
    // The time-out closed the old connection. The late 0xDEADBEEF reply went to that socket, and
    // this request gets the default reply on a new one.
    ASSERT_EQ(QDM_NOERROR, Feedback(handle, packet));
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56, 0x78}), Bytes(packet + 8, packet + 12));
    QDM_Close(handle);
}

// One by-address or by-name call and the request and reply it makes.
struct WireCase {
    // The case name is printed with any failed expectation.
    const char* what;
    std::function<int32_t(int32_t handle, double* value)> call;
    // Byte 2 onward is the protocol id, the length, the unit and the PDU.
    Bytes request;   // from byte 2 (the transaction id is the library's)
    Bytes replyPdu;  // the peer's answer
    // NaN marks a write. The loop tests it with std::isnan, because NaN never compares equal.
    double value;    // expected read value (NaN: a write)
};

TEST(TcpLibrary, RegisterEncodingsOnTheWire) {
    const double kWrite = NAN;
    // Worked encodings, all big-endian: 2005 = 0x07D5 and 1234 = 0x04D2, with an MBAP length of 9,
    // which is the unit plus an 8-byte PDU. 65535.9 is truncated to 0xFFFF. 61800 = 0xF168. 65534
    // is the last address that fits two registers. 100.0 is 0x42C80000 and -1.0 is 0xBF800000 in
    // IEEE-754 single precision. A read uses function 3, a length of 6 and a register count of 1
    // or 2.
    const WireCase cases[] = {
        {"write u16",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 2005, QDM_UINT16, 1234); },
         {0, 0, 0, 9, 0, 0x10, 0x07, 0xD5, 0, 1, 2, 0x04, 0xD2},
         {0x10, 0x07, 0xD5, 0, 1},
         kWrite},
        {"write u16 truncated",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 0, QDM_UINT16, 65535.9); },
         {0, 0, 0, 9, 0, 0x10, 0, 0, 0, 1, 2, 0xFF, 0xFF},
         {0x10, 0, 0, 0, 1},
         kWrite},
        {"write u32",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 61800, QDM_UINT32, 3000000000.0); },
         {0, 0, 0, 11, 0, 0x10, 0xF1, 0x68, 0, 2, 4, 0xB2, 0xD0, 0x5E, 0x00},
         {0x10, 0xF1, 0x68, 0, 2},
         kWrite},
        {"write u32 max",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 65534, QDM_UINT32, 4294967295.0); },
         {0, 0, 0, 11, 0, 0x10, 0xFF, 0xFE, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x10, 0xFF, 0xFE, 0, 2},
         kWrite},
        {"write f32",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 43712, QDM_FLOAT32, 100.0); },
         {0, 0, 0, 11, 0, 0x10, 0xAA, 0xC0, 0, 2, 4, 0x42, 0xC8, 0x00, 0x00},
         {0x10, 0xAA, 0xC0, 0, 2},
         kWrite},
        {"write f32 -1",
         [](int32_t h, double*) { return QDM_eWriteAddress(h, 1000, QDM_FLOAT32, -1.0); },
         {0, 0, 0, 11, 0, 0x10, 0x03, 0xE8, 0, 2, 4, 0xBF, 0x80, 0x00, 0x00},
         {0x10, 0x03, 0xE8, 0, 2},
         kWrite},
        {"read u16",
         [](int32_t h, double* v) { return QDM_eReadAddress(h, 2500, QDM_UINT16, v); },
         {0, 0, 0, 6, 0, 0x03, 0x09, 0xC4, 0, 1},
         {0x03, 2, 0x01, 0x00},
         256},
        {"read u32",
         [](int32_t h, double* v) { return QDM_eReadAddress(h, 49100, QDM_UINT32, v); },
         {0, 0, 0, 6, 0, 0x03, 0xBF, 0xCC, 0, 2},
         {0x03, 4, 0xB2, 0xD0, 0x5E, 0x00},
         3000000000.0},
        {"read f32",
         [](int32_t h, double* v) { return QDM_eReadAddress(h, 60004, QDM_FLOAT32, v); },
         {0, 0, 0, 6, 0, 0x03, 0xEA, 0x64, 0, 2},
         {0x03, 4, 0xBF, 0x80, 0x00, 0x00},
         -1.0},
        {"write name DAC0",
         [](int32_t h, double*) { return QDM_eWriteName(h, "DAC0", 2.5); },
         {0, 0, 0, 11, 0, 0x10, 0x03, 0xE8, 0, 2, 4, 0x40, 0x20, 0x00, 0x00},
         {0x10, 0x03, 0xE8, 0, 2},
         kWrite},
        {"write name u16",
         [](int32_t h, double*) { return QDM_eWriteName(h, "AIN0_RESOLUTION_INDEX", 16); },
         {0, 0, 0, 9, 0, 0x10, 0xA2, 0x80, 0, 1, 2, 0x00, 0x10},
         {0x10, 0xA2, 0x80, 0, 1},
         kWrite},
        {"write name u32",
         [](int32_t h, double*) { return QDM_eWriteName(h, "DAC0_BINARY", 50000); },
         {0, 0, 0, 11, 0, 0x10, 0xC7, 0x38, 0, 2, 4, 0x00, 0x00, 0xC3, 0x50},
         {0x10, 0xC7, 0x38, 0, 2},
         kWrite},
        {"read name",
         [](int32_t h, double* v) { return QDM_eReadName(h, "PRODUCT_ID", v); },
         {0, 0, 0, 6, 0, 0x03, 0xEA, 0x60, 0, 2},
         {0x03, 4, 0x40, 0xE0, 0x00, 0x00},
         7.0},
    };
    // There is one scripted answer per case, in case order.
    std::deque<Action> script;
    for (const WireCase& c : cases) script.push_back(Answer(c.replyPdu));
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    for (const WireCase& c : cases) {
        // The value starts at -3 so that a read which left it unset would fail its comparison.
        double value = -3;
        EXPECT_EQ(QDM_NOERROR, c.call(handle, &value)) << c.what;
        if (!std::isnan(c.value)) {
            EXPECT_EQ(c.value, value) << c.what;
        }
    }
    const std::vector<Bytes> requests = peer.requests();
    ASSERT_EQ(std::size(cases), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        // The transaction ids run from 1 to 13 in call order on this handle.
        EXPECT_EQ(i + 1, qdm::GetU16BE(&requests[i][0])) << cases[i].what;
        EXPECT_EQ(cases[i].request, Bytes(requests[i].begin() + 2, requests[i].end()))
            << cases[i].what;
    }
    QDM_Close(handle);
}

// Each name is read with its own request in the order given, and each is a two-register read. A
// reply of 0x0001000i reads as 65536 + i.
TEST(TcpLibrary, ReadNamesReadsEachNameInOrder) {
    const char* names[] = {"AIN0_BINARY",         "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE",
                           "AIN3_BINARY_CAPTURE", "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE",
                           "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE"};
    const uint16_t addresses[] = {44000, 44102, 44104, 44106, 44108, 44110, 44112, 44114};
    std::deque<Action> script;
    for (int i = 0; i < 8; ++i) {
        script.push_back(Answer({0x03, 4, 0x00, 0x01, 0x00, static_cast<uint8_t>(i)}));
    }
    // These two answers serve the second call: the first name reads 9, and then the second read
    // fails with exception code 2.
    script.push_back(Answer({0x03, 4, 0, 0, 0, 9}));
    script.push_back(Answer({0x83, 0x02}));
    ScriptedPeer peer(script);
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    double values[8] = {};
    int32_t errorAddress = -1;
    ASSERT_EQ(QDM_NOERROR, QDM_eReadNames(handle, 8, names, values, &errorAddress));
    EXPECT_EQ(0, errorAddress);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(65536.0 + i, values[i]) << names[i];
    std::vector<Bytes> requests = peer.requests();
    ASSERT_EQ(8u, requests.size());
    for (int i = 0; i < 8; ++i) {
        // The register address is at bytes 8–9 and the register count at bytes 10–11, after the
        // MBAP header, the unit id and function 3.
        EXPECT_EQ(addresses[i], qdm::GetU16BE(&requests[i][8])) << names[i];
        EXPECT_EQ(2, qdm::GetU16BE(&requests[i][10])) << names[i];
    }
    // A failing read stops the call at that name; later values stay as they were.
    double more[3] = {-1, -1, -1};
    EXPECT_EQ(QDM_MODBUS_EXCEPTION_BASE + 2, QDM_eReadNames(handle, 3, names, more, &errorAddress));
    // The error address output is the index of the name whose read failed: 1, the second name.
    EXPECT_EQ(1, errorAddress);
    EXPECT_EQ(9, more[0]);
    EXPECT_EQ(-1, more[1]);
    EXPECT_EQ(-1, more[2]);
    QDM_Close(handle);
}

TEST(TcpLibrary, RefusedArgumentsSendNothing) {
    ScriptedPeer peer;
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, OpenTcp(peer, &handle));
    struct Case {
        const char* what;
        int32_t expected;
        std::function<int32_t()> call;
    };
    double value = 0;
    const char* unknown[] = {"AIN0_BINARY", "AIN9_BINARY"};
    const char* withNull[] = {"AIN0_BINARY", nullptr};
    // Both arrays have one more entry than kMaxNamesPerRead so that the over-bound count has room.
    // Every name is a known one, so only the count is at fault.
    double values[qdm::kMaxNamesPerRead + 1];
    const char* many[qdm::kMaxNamesPerRead + 1];
    for (const char*& name : many) name = "PRODUCT_ID";
    int32_t errorAddress = 0;
    // The accepted ranges shown are 0–65535 for UINT16 and 0–4294967295 for UINT32, with NaN
    // refused. Type 2 is refused, and addresses run 0–65535. A UINT32 needs two registers, so
    // 65535 is refused for it. "dac0" is unknown although "DAC0" is known, so names match
    // case-sensitively.
    const Case cases[] = {
        {"u16 negative", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT16, -0.5); }},
        {"u16 too big", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT16, 65536); }},
        {"u16 NaN", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT16, NAN); }},
        {"u32 negative", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT32, -1); }},
        {"u32 too big", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT32, 4294967296.0); }},
        {"u32 NaN", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 1, QDM_UINT32, NAN); }},
        {"type 2 write", QDM_INVALID_PARAMETER, [&] { return QDM_eWriteAddress(handle, 1, 2, 1); }},
        {"type 2 read", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadAddress(handle, 1, 2, &value); }},
        {"address -1", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadAddress(handle, -1, QDM_UINT16, &value); }},
        {"address 65536", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteAddress(handle, 65536, QDM_UINT16, 1); }},
        {"u32 past the last register", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadAddress(handle, 65535, QDM_UINT32, &value); }},
        {"null value", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadAddress(handle, 1, QDM_UINT16, nullptr); }},
        {"unknown name read", QDM_UNKNOWN_NAME,
         [&] { return QDM_eReadName(handle, "AIN8_RANGE", &value); }},
        {"unknown name write", QDM_UNKNOWN_NAME, [&] { return QDM_eWriteName(handle, "dac0", 1); }},
        {"null name", QDM_INVALID_PARAMETER, [&] { return QDM_eWriteName(handle, nullptr, 1); }},
        {"u32 name negative", QDM_INVALID_PARAMETER,
         [&] { return QDM_eWriteName(handle, "DAC0_BINARY", -1); }},
        {"names: unknown second", QDM_UNKNOWN_NAME,
         [&] { return QDM_eReadNames(handle, 2, unknown, values, &errorAddress); }},
        {"names: null second", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadNames(handle, 2, withNull, values, &errorAddress); }},
        {"names: count 0", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadNames(handle, 0, many, values, &errorAddress); }},
        {"names: count over the bound", QDM_INVALID_PARAMETER,
         [&] {
             return QDM_eReadNames(handle, qdm::kMaxNamesPerRead + 1, many, values, &errorAddress);
         }},
        {"names: null array", QDM_INVALID_PARAMETER,
         [&] { return QDM_eReadNames(handle, 1, nullptr, values, &errorAddress); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.what;
    // No refused call reached the peer: every check came before anything was sent.
    EXPECT_TRUE(peer.requests().empty());
    QDM_Close(handle);
}

}  // namespace
}  // namespace qdm_test
