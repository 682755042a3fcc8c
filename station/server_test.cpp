/*
 * Tests the test-server client in three layers. The first parses reply bytes directly: the status,
 * up to nine hexadecimal values, the marks for values that are not clean, and the printable text.
 * The second reads replies over a socket pair where the test itself is the server and chooses how
 * the bytes are split across receives. The third sends whole requests to a local QDTS model that
 * records every request line and upload. Each request case checks both the result code and whether
 * the link is still up, because a link that is down turns every later request into
 * kServerNotConnected.
 */
#include "station/server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fake_platform.h"
#include "station/server_test_util.h"
#include "station/test_functions.h"

namespace qdt {
namespace {

using sim::QdtsAnswer;

// The hello exactly as Connect sends it with kStationProgramName, version 0.65, kHelloJigCode and
// kServerPassword; requests are compared with their CR LF included.
constexpr const char* kHelloLine = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n";

// Zeroes the reply first, as each request does, so that fields the line does not carry read as 0
// in the checks.
ServerReply Parse(const std::string& bytes) {
    ServerReply reply;
    std::memset(&reply, 0, sizeof reply);
    // Passes the string's exact size, so embedded NUL bytes and a missing line end are parsed as
    // given, not cut by a terminator.
    ParseReply(bytes.data(), bytes.size(), &reply);
    return reply;
}

TEST(ServerReplyParse, StatusAndValues) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t status;
        std::vector<uint64_t> values;  // values[0..n-1]; the rest must stay 0
    };
    // Worked cases. "1G2" gives 0x102 because G counts as a zero digit. "99999999999" saturates
    // the status, and since the status parse moves on three characters, the remaining 8 nines
    // become the value 0x99999999. The 17-digit value loses its top digit and keeps
    // 0x23456789ABCDEF01. In "200 0x1\n0x2", the LF ends the line, so 0x2 is never read.
    const Case cases[] = {
        {"value with 0x", "200 0x1AD29B92\r\n", 200, {0x1AD29B92}},
        {"value without 0x", "200 1AD29B92\r\n", 200, {0x1AD29B92}},
        {"lower-case digits and 0X", "200 0X1ad29b92\r\n", 200, {0x1AD29B92}},
        {"status alone", "200\r\n", 200, {}},
        {"no number", "ERR\r\n", 0, {}},
        {"LF alone ends the value", "200 0x1AD29B92\n", 200, {0x1AD29B92}},
        {"CR alone ends the value", "200 0x1AD29B92\r", 200, {0x1AD29B92}},
        {"LF between values", "200 0x1\n0x2\r\n", 200, {1}},
        {"short status: the value parse starts at the fourth character",
         "20 0x1AD29B92\r\n",
         20,
         {0, 0x1AD29B92}},
        {"non-digits count as 0 digits", "200 1G2\r\n", 200, {0x102}},
        {"several values", "200 0x1 0x2 0x3\r\n", 200, {1, 2, 3}},
        {"at most nine values", "200 1 2 3 4 5 6 7 8 9 A B\r\n", 200, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"value wider than 48 bits", "200 0x15A1D40002001\r\n", 200, {0x15A1D40002001}},
        {"value past 64 bits keeps the low digits",
         "200 0x123456789ABCDEF01\r\n",
         200,
         {0x23456789ABCDEF01}},
        // The status parse moves on 3 characters whatever the number's length.
        {"status past int32 saturates", "99999999999\r\n", 2147483647, {0x99999999}},
        {"negative status", "-1\r\n", -1, {}},
        {"empty", "", 0, {}},
        {"line end first", "\r\n200 0x5\r\n", 0, {}},
    };
    // All nine values are compared for every case, so a parse that writes more values than the
    // line carries fails here.
    for (const Case& c : cases) {
        const ServerReply reply = Parse(c.bytes);
        EXPECT_EQ(c.status, reply.status) << c.name;
        for (int i = 0; i < kServerReplyValues; ++i) {
            const uint64_t expected = i < static_cast<int>(c.values.size()) ? c.values[i] : 0;
            EXPECT_EQ(expected, reply.values[i]) << c.name << " value " << i;
        }
    }
}

// A value with a stray character or more digits than 64 bits hold is marked,
// so that a request never takes it; the text shows the line as received.
TEST(ServerReplyParse, ValuesThatAreNotCleanAreMarked) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t value0;
        uint32_t bad;
        const char* text;
    };
    // The trailing TAB counts as a zero digit, giving 0x1AD29B920, and sets bit 0. The ';' in the
    // second value sets bit 1 (2) and shows as \x3B. Eighteen digits with only one significant one
    // are not marked: the limit counts significant digits.
    const Case cases[] = {
        {"clean", "200 0x1AD29B92\r\n", 0x1AD29B92, 0, "200 0x1AD29B92"},
        {"trailing TAB", "200 0x1AD29B92\t\r\n", 0x1AD29B920, 1, "200 0x1AD29B92\\t"},
        {"TAB before the value is a separator", "200\t0x1AD29B92\r\n", 0x1AD29B92, 0,
         "200\\t0x1AD29B92"},
        {"letter", "200 1G2\r\n", 0x102, 1, "200 1G2"},
        {"stray character in the second value", "200 0x1 0x2;\r\n", 1, 2, "200 0x1 0x2\\x3B"},
        {"16 digits fit", "200 0xFFFF5A1D40002001\r\n", 0xFFFF5A1D40002001, 0,
         "200 0xFFFF5A1D40002001"},
        {"leading zeros past 16 digits fit", "200 0x000000000000000001\r\n", 1, 0,
         "200 0x000000000000000001"},
        {"17 significant digits", "200 0x123456789ABCDEF01\r\n", 0x23456789ABCDEF01, 1,
         "200 0x123456789ABCDEF01"},
        {"no value", "200\r\n", 0, 0, "200"},
    };
    // The status is 200 in every case, so the marks and text are checked on replies that a request
    // would otherwise accept.
    for (const Case& c : cases) {
        const ServerReply reply = Parse(c.bytes);
        EXPECT_EQ(200, reply.status) << c.name;
        EXPECT_EQ(c.value0, reply.values[0]) << c.name;
        EXPECT_EQ(c.bad, reply.badValues) << c.name;
        EXPECT_STREQ(c.text, reply.text) << c.name;
    }
}

// What a message shows of received bytes: printable, quoted safely, bounded.
TEST(ServerReplyParse, ReplyTextIsPrintableAndBounded) {
    // The text buffer holds 64 bytes: 60 characters, then room for "..." and the terminating NUL.
    // So 60 'A' fit whole and a 61st character forces the cut.
    const std::string a59(59, 'A');
    const std::string a60(60, 'A');
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // The last case shows that an escape is never cut in half. 59 'A' plus the two-character \t
    // would make 61 characters, so the \t is dropped whole and the text ends in "...".
    const Case cases[] = {
        {"plain", "500 REJECTED\r\n", "500 REJECTED"},
        {"empty", "", ""},
        {"stops at the first line end", "200\n201\r\n", "200"},
        {"TAB", "a\tb", "a\\tb"},
        {"control and 8-bit bytes", std::string("\x01\x7F\xFF", 3), "\\x01\\x7F\\xFF"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"characters that would break a quote or a results line", "\"\\;{}",
         "\\x22\\x5C\\x3B\\x7B\\x7D"},
        {"60 characters fit", a60, a60},
        {"longer is cut and marked", a60 + "B", a60 + "..."},
        {"an escape is never cut in half", a59 + "\t", a59 + "..."},
    };
    for (const Case& c : cases) {
        char text[kReplyTextSize];
        // Prefills the buffer with 'x' so that a ReplyText that leaves the text unterminated makes
        // the string comparison run into the filler and fail.
        std::memset(text, 'x', sizeof text);
        ReplyText(c.bytes.data(), c.bytes.size(), text);
        EXPECT_EQ(c.text, std::string(text)) << c.name;
    }
}

// The length passed marks where the received bytes end; the bytes after it in memory would change
// the value or status if they were read.
TEST(ServerReplyParse, NeverReadsPastTheReceivedBytes) {
    // Only "200 0x1" was received; what follows in memory is not part of the reply.
    const char bytes[] = "200 0x1FFFF\r\n";
    ServerReply reply;
    std::memset(&reply, 0, sizeof reply);
    // A length of 7 covers only "200 0x1", so the following "FFFF" must not join the value.
    ParseReply(bytes, 7, &reply);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(1u, reply.values[0]);
    // A status cut after one digit.
    std::memset(&reply, 0, sizeof reply);
    // With length 1, only "2" was received, so the status is 2 and not 2000.
    ParseReply("2000", 1, &reply);
    EXPECT_EQ(2, reply.status);
}

// A link whose peer is the test itself: exactly the bytes written reach the
// client, in the receives the test chooses.
class ScriptedPeer {
  public:
    // The socket pair's first end becomes the link's socket, as a connected client would hold it;
    // the test keeps the other end and plays the server.
    ScriptedPeer() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        link.hasSocket = true;
        link.sock = fds[0];
        peer = fds[1];
    }
    ~ScriptedPeer() {
        // Joins the writer thread before closing its descriptor, so the thread never writes to a
        // closed or reused descriptor.
        Join();
        if (peer >= 0) close(peer);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Writes bytes now, before any request: input nobody asked for.
    void Write(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }
    // Shutting down only the writing side gives the client an end of stream while the peer can
    // still read what the client sends.
    void Close() { shutdown(peer, SHUT_WR); }
    // Answers the next request line: now as soon as it has come, later after
    // the client has begun waiting (a second receive), then closes if asked.
    void Answer(const std::string& now, const std::string& later, bool closeAfter) {
        // Only one writer thread runs at a time: the previous Answer must finish before the next
        // starts, since both would read the same request stream.
        Join();
        writer = std::thread([this, now, later, closeAfter] {
            char c = 0;
            while (read(peer, &c, 1) == 1 && c != '\n') request += c;
            if (!now.empty() && write(peer, now.data(), now.size()) < 0) return;
            // With nothing more to write and no close asked for, the thread ends without the
            // pause.
            if (later.empty() && !closeAfter) return;
            // The 50 ms pause makes the later part arrive in a separate receive, after the client
            // has begun waiting. The tests set a 300 ms reply limit, which leaves room for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!later.empty() && write(peer, later.data(), later.size()) < 0) return;
            if (closeAfter) shutdown(peer, SHUT_WR);
        });
    }
    void Join() {
        if (writer.joinable()) writer.join();
    }

    // The system platform gives real sockets and a real clock, so the reply time limit is measured
    // in real milliseconds.
    TestLink link{&SystemPlatform()};
    int peer = -1;
    std::thread writer;
    std::string request;  // what the peer read of the requests, line ends left out
};

TEST(ServerReplyRead, EachReplyIsReadWholeAndNothingOfItReachesTheNextRequest) {
    FakeEnv env;
    // 1000 bytes of tail exceed kReplyBufferSize (500) but stay within kReplyLineLimit (4096). The
    // line is taken, its first 499 bytes are parsed, and the rest is discarded.
    const std::string longTail(1000, 'A');
    struct Case {
        const char* name;
        std::string now;    // written when the request has come
        std::string later;  // written while the client waits
        bool close;         // the server closes after that
        int32_t result;
        uint32_t serial;  // starting from 7
        bool linkUp;
    };
    // In the length-bound case, kReplyLineLimit + 10 = 4106 bytes arrive with no LF. The client
    // must give up after 4096 bytes, not wait for the time limit.
    const Case cases[] = {
        {"well-formed", "200 0x1AD29B92\r\n", "", false, 0, 450010002, true},
        {"LF alone", "200 0x1AD29B92\n", "", false, 0, 450010002, true},
        {"longer than the buffer: the tail is read and discarded",
         "200 0x1AD29B92 " + longTail + "\r\n", "", false, 0, 450010002, true},
        {"split across receives", "200 0x1AD", "29B92\r\n", false, 0, 450010002, true},
        {"line end in a later receive", "200 0x1AD29B92 " + longTail, "\r\n", false, 0, 450010002,
         true},
        {"no line end within the length bound", std::string(kReplyLineLimit + 10, '2'), "", false,
         kServerReplyNoLineEnd, 7, false},
        {"no line end within the time limit", "200 0x1AD29B92", "", false, kServerReplyNoLineEnd, 7,
         false},
        {"closed mid-line", "200 0x1AD29B92", "", true, kServerReplyNoLineEnd, 7, false},
        {"closed before anything", "", "", true, kServerNoStatus, 7, false},
        {"nothing at all", "", "", false, kSocketTimedOut, 7, false},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        // A short limit keeps the time-out cases quick; it is still well above the writer's 50 ms
        // pause.
        peer.link.replyTimeoutMs = 300;
        peer.Answer(c.now, c.later, c.close);
        // The serial starts at 7, so any write to it on a failed request shows in the check.
        uint32_t serial = 7;
        EXPECT_EQ(c.result, RequestSerial(&peer.link, &serial)) << c.name;
        EXPECT_EQ(c.serial, serial) << c.name;
        // A negative descriptor is how a down link shows here, matching the -1 of kInvalidSocket
        // checked elsewhere.
        EXPECT_EQ(c.linkUp, peer.link.sock >= 0) << c.name;
        // What the next request sees: its own reply, or a link that is down.
        if (c.linkUp) {
            // A second request answered with 503 proves that no discarded tail or leftover line
            // end is taken as its reply.
            peer.Answer("503\r\n", "", false);
            EXPECT_EQ(503, RequestSerial(&peer.link, &serial)) << c.name;
        } else {
            EXPECT_EQ(kServerNotConnected, RequestSerial(&peer.link, &serial)) << c.name;
        }
    }
}

// Input waiting before a request (a reply line too many, sent before anything
// asked for it) is never taken as that request's reply: the request is not
// sent, what waited is shown, and the link goes down. A peer that has closed
// is left to the reply read.
TEST(ServerReplyRead, InputWaitingBeforeARequestIsNeverTakenAsItsReply) {
    FakeEnv env;
    struct Case {
        const char* name;
        std::string waiting;
        bool closed;
        int32_t result;
        const char* text;
    };
    // The last case closes with nothing waiting. Since there is no unasked input, the request is
    // sent and the reply read finds the end of stream: status 0, so kServerNoStatus.
    const Case cases[] = {
        {"one line", "200\r\n", false, kServerUnaskedInput, "200"},
        {"two lines: the first is shown", "200 0x1AD29B92\r\n200 0x1AD29B93\r\n", false,
         kServerUnaskedInput, "200 0x1AD29B92"},
        {"a part line", "20", false, kServerUnaskedInput, "20"},
        {"then closed", "200\r\n", true, kServerUnaskedInput, "200"},
        {"closed, nothing waiting", "", true, kServerNoStatus, ""},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        // Written before any request, so the bytes are already waiting when RequestSerial checks
        // for input.
        if (!c.waiting.empty()) peer.Write(c.waiting);
        if (c.closed) peer.Close();
        uint32_t serial = 7;
        ServerReply reply;
        EXPECT_EQ(c.result, RequestSerial(&peer.link, &serial, &reply)) << c.name;
        EXPECT_STREQ(c.text, reply.text) << c.name;
        EXPECT_EQ(7u, serial) << c.name;
        EXPECT_EQ(kInvalidSocket, peer.link.sock) << c.name;
        EXPECT_EQ(kServerNotConnected, RequestSerial(&peer.link, &serial)) << c.name;
        // Nothing reached the peer while input was waiting.
        if (c.result == kServerUnaskedInput) {
            // After the link went down, the client's end is closed. A read on the peer then
            // returns 0 (end of stream) only if the client wrote nothing before closing.
            char sent[16];
            EXPECT_EQ(0, read(peer.peer, sent, sizeof sent)) << c.name;
        }
    }
}

// Requests go through the local QDTS server; its model is scripted before each request and records
// each request line and upload it receives.
class ServerClientTest : public ::testing::Test {
  protected:
    FakeEnv env;
    Platform platform = PlatformWith(&env);
    LocalQdts qdts;
    TestLink link{&platform};
};

TEST_F(ServerClientTest, ConnectTestSendsTheExactHelloAndPasses) {
    TestContext context = EmptyContext(&platform);
    qdts.Aim(&context.server);
    // The station's connect test runs against the local server; it fills context.EL and
    // context.Msg and leaves the connected link in context.server.
    TestConnectToServer(&context);
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Connected to Server", context.Msg);
    EXPECT_GE(context.server.sock, 0);
    EXPECT_EQ(1, env.socketStartups);
    const std::vector<std::string> requests = qdts.model.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(kHelloLine, requests[0]);

    // The link carries later requests.
    uint32_t serial = 0;
    // 450010002 is 0x1AD29B92, the value the model sends to the first serial request.
    EXPECT_EQ(0, RequestSerial(&context.server, &serial));
    EXPECT_EQ(450010002u, serial);
    Disconnect(&context.server);
}

TEST_F(ServerClientTest, ConnectTestReportsHelloFailures) {
    struct Case {
        const char* name;
        QdtsAnswer answer;
        int32_t status;
        int32_t code;
        bool linkUp;  // a reply that was read keeps the link
    };
    // A reply line that was read whole keeps the link, even with a failing status or no number. A
    // close puts it down, and since the layer gives no error number, the code is kServerNoStatus.
    const Case cases[] = {
        {"201 to the hello", QdtsAnswer::kStatus, 201, 201, true},
        {"a line with no number", QdtsAnswer::kNoNumber, 0, kServerNoStatus, true},
        // The server closed the connection: no error number, status 0.
        {"closed instead of an answer", QdtsAnswer::kClose, 0, kServerNoStatus, false},
    };
    for (const Case& c : cases) {
        qdts.model.ScriptAnswer(c.answer, c.status);
        TestContext context = EmptyContext(&platform);
        qdts.Aim(&context.server);
        TestConnectToServer(&context);
        EXPECT_EQ(kStatusFatal, context.EL) << c.name;
        char expected[64];
        // The message puts the request result in parentheses: the status as sent, or one of the
        // client's codes.
        Format64(expected, "Connection Error (%i)", c.code);
        EXPECT_STREQ(expected, context.Msg) << c.name;
        EXPECT_EQ(c.linkUp, context.server.sock >= 0) << c.name;
        Disconnect(&context.server);
    }
}

TEST_F(ServerClientTest, WrongPasswordIsRefusedByTheServer) {
    qdts.Aim(&link);
    // A password off by one makes the server refuse the hello; its refusal status is Connect's
    // result.
    EXPECT_EQ(sim::kQdtsBadPassword,
              Connect(&link, kStationProgramName, 0.65, kHelloJigCode, kServerPassword + 1));
}

TEST_F(ServerClientTest, RefusedConnectionGivesThreeAndTheLinkEndsDown) {
    qdts.model.SetRefuseConnections(true);
    qdts.server.Sync();
    EXPECT_EQ(kServerConnectFailed, qdts.ConnectLink(&link));
    // The unconnected socket is kept; the first request finds the link unusable
    // and puts it down, every later one gets "not connected".
    uint32_t serial = 7;
    // The result here is the socket layer's own error number for the unconnected socket, which
    // differs between platforms, so only its being nonzero is checked.
    EXPECT_NE(0, RequestSerial(&link, &serial));
    EXPECT_EQ(-1, link.sock);
    EXPECT_EQ(kServerNotConnected, RequestSerial(&link, &serial));
    EXPECT_EQ(7u, serial);

    // Accepting again: a new link connects.
    qdts.model.SetRefuseConnections(false);
    qdts.server.Sync();
    TestLink second{&platform};
    EXPECT_EQ(0, qdts.ConnectLink(&second));
}

TEST_F(ServerClientTest, SerialAndMacReplies) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    struct Case {
        const char* name;
        sim::QdtsScript script;
        int32_t result;
        uint32_t serial;  // after RequestSerial, starting from 7
    };
    // A template for raw answers; Raw copies it and sets the exact reply bytes the model will
    // send.
    sim::QdtsScript raw;
    raw.answer = QdtsAnswer::kRaw;
    const auto Raw = [&raw](const char* text) {
        sim::QdtsScript s = raw;
        s.raw = text;
        return s;
    };
    const auto Answer = [](QdtsAnswer answer, int32_t status = 0) {
        sim::QdtsScript s;
        s.answer = answer;
        s.status = status;
        return s;
    };
    // The regular, no-0x and LF-only answers are expected to give 450010002, 450010003 and
    // 450010004, one apart. The 404, ERR and raw answers consume no number. A bare "200" zeroes
    // the serial, because the first value of a zeroed reply is 0. A status of 20 is returned as it
    // is, and the serial stays 7.
    const Case cases[] = {
        {"regular", Answer(QdtsAnswer::kNormal), 0, 450010002},
        {"no 0x", Answer(QdtsAnswer::kNoHexPrefix), 0, 450010003},
        {"404", Answer(QdtsAnswer::kStatus, 404), 404, 7},
        {"ERR", Answer(QdtsAnswer::kNoNumber), kServerNoStatus, 7},
        {"200 without a value", Raw("200\r\n"), 0, 0},
        {"LF alone", Answer(QdtsAnswer::kLfOnly), 0, 450010004},
        {"short status then a value", Raw("20 0x1AD29B92\r\n"), 20, 7},
    };
    for (const Case& c : cases) {
        qdts.model.Script(c.script);
        uint32_t serial = 7;
        EXPECT_EQ(c.result, RequestSerial(&link, &serial)) << c.name;
        EXPECT_EQ(c.serial, serial) << c.name;
        // Every one of these replies was a whole line, so the link stays up whatever the status.
        EXPECT_GE(link.sock, 0) << c.name;
    }
    EXPECT_EQ("serial\r\n", qdts.model.Requests().back());

    uint64_t mac = 0;
    EXPECT_EQ(0, RequestMAC(&link, &mac));
    EXPECT_EQ(0x5A1D40002001u, mac);
    EXPECT_EQ("mac\r\n", qdts.model.Requests().back());
    qdts.model.ScriptAnswer(QdtsAnswer::kStatus, 503);
    EXPECT_EQ(503, RequestMAC(&link, &mac));
    // A 503 leaves the MAC from the previous reply in place.
    EXPECT_EQ(0x5A1D40002001u, mac);
}

// A 200 reply whose value is not clean, or is wider than the request's value,
// is refused whole (never cut down to the low bits) and the link stays up.
TEST_F(ServerClientTest, ValuesTheRequestCannotTakeWholeAreRefused) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    struct Case {
        const char* name;
        bool mac;  // RequestMAC, else RequestSerial
        const char* raw;
        int32_t result;
        uint64_t value;  // starting from 7
    };
    // A serial takes at most 8 significant hexadecimal digits (32 bits), a MAC 12 (48 bits).
    // Leading zeros do not count, so "0x00005A1D40002001" is accepted while 0x15A1D40002001 (13
    // digits) is refused. After a serial, "ok" lands in a later value; only the first value's mark
    // is looked at.
    const Case cases[] = {
        {"serial", false, "200 0x1AD29B92\r\n", 0, 450010002},
        {"serial, 32 bits", false, "200 0xFFFFFFFF\r\n", 0, 0xFFFFFFFF},
        {"serial, leading zeros", false, "200 0x001AD29B92\r\n", 0, 450010002},
        {"serial, trailing TAB", false, "200 0x1AD29B92\t\r\n", kServerBadValue, 7},
        {"serial, 9 digits", false, "200 0x11AD29B92\r\n", kServerBadValue, 7},
        {"serial, letter", false, "200 0x1AD29G92\r\n", kServerBadValue, 7},
        {"serial, junk after the value is not looked at", false, "200 0x1AD29B92 ok\r\n", 0,
         450010002},
        {"MAC", true, "200 0x5A1D40002001\r\n", 0, 0x5A1D40002001},
        {"MAC, 16 digits with leading zeros", true, "200 0x00005A1D40002001\r\n", 0,
         0x5A1D40002001},
        {"MAC, 13 digits", true, "200 0x15A1D40002001\r\n", kServerBadValue, 7},
        {"MAC, 16 digits", true, "200 0xFFFF5A1D40002001\r\n", kServerBadValue, 7},
        {"MAC, past 64 bits", true, "200 0x15A1D400020010000\r\n", kServerBadValue, 7},
        {"MAC, trailing TAB", true, "200 0x5A1D40002001\t\r\n", kServerBadValue, 7},
    };
    for (const Case& c : cases) {
        sim::QdtsScript script;
        script.answer = QdtsAnswer::kRaw;
        script.raw = c.raw;
        qdts.model.Script(script);
        ServerReply reply;
        uint64_t value = 7;
        uint32_t serial = 7;
        const int32_t result =
            c.mac ? RequestMAC(&link, &value, &reply) : RequestSerial(&link, &serial, &reply);
        // The serial is copied into value so that both kinds of request are compared through one
        // column.
        if (!c.mac) value = serial;
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
        EXPECT_GE(link.sock, 0) << c.name;
    }
}

// A server one reply line ahead (an extra "200" after a reply, a reply sent
// twice): the next request finds the line waiting, never takes it as its
// reply, is not sent, and the link goes down.
TEST_F(ServerClientTest, ALineTooManyIsNeverTakenAsTheNextReply) {
    struct Case {
        const char* name;
        const char* kind;  // the request answered with a line too many
        QdtsAnswer answer;
        const char* waiting;
    };
    const Case cases[] = {
        {"hello twice", "hello", QdtsAnswer::kTwice, "200"},
        {"extra after the calibration reply", "cal", QdtsAnswer::kExtraOk, "200"},
        {"MAC twice", "mac", QdtsAnswer::kTwice, "200 0x5A1D40002001"},
        {"extra after the serial reply", "serial", QdtsAnswer::kExtraOk, "200"},
    };
    // Zeroed items give empty labels; the calibration's content does not matter here, only its
    // reply.
    CalibrationItem items[kCalibrationItemCount] = {};
    for (const Case& c : cases) {
        TestLink one{&platform};
        sim::QdtsScript script;
        script.request = c.kind;
        script.answer = c.answer;
        qdts.model.Script(script);
        // The results request is scripted to be answered with 500, so a results request that was
        // sent and answered would return 500 instead of kServerUnaskedInput.
        sim::QdtsScript refusal;
        refusal.request = "qtest";
        refusal.answer = QdtsAnswer::kRaw;
        refusal.raw = "500 REJECTED\r\n";
        qdts.model.Script(refusal);

        ASSERT_EQ(0, qdts.ConnectLink(&one)) << c.name;
        uint32_t serial = 0;
        uint64_t mac = 0;
        if (std::strcmp(c.kind, "cal") == 0) {
            EXPECT_EQ(0, SendCalibration(&one, items, 450010002)) << c.name;
        } else if (std::strcmp(c.kind, "mac") == 0) {
            EXPECT_EQ(0, RequestMAC(&one, &mac)) << c.name;
        } else if (std::strcmp(c.kind, "serial") == 0) {
            EXPECT_EQ(0, RequestSerial(&one, &serial)) << c.name;
        }
        // Counts the requests the model has seen before the results attempt; the same count
        // afterwards shows the results were never sent.
        const size_t seen = qdts.model.Requests().size();
        ServerReply reply;
        // With no lines and a count of 0, the results request is built as an empty list; the
        // waiting line is found before anything is sent.
        EXPECT_EQ(kServerUnaskedInput,
                  SendResults(&one, kResultsVerb, nullptr, 0, 450010002, &reply))
            << c.name;
        EXPECT_STREQ(c.waiting, reply.text) << c.name;
        EXPECT_EQ(kInvalidSocket, one.sock) << c.name;
        EXPECT_EQ(kServerNotConnected, SendResults(&one, kResultsVerb, nullptr, 0, 450010002))
            << c.name;
        qdts.server.Sync();
        EXPECT_EQ(seen, qdts.model.Requests().size()) << c.name;  // the results were not sent
        qdts.model.ClearScript();
    }
}

TEST_F(ServerClientTest, ClosedConnectionLeavesTheLinkDown) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    // The model closes instead of answering; with no error number from the layer the status reads
    // 0.
    qdts.model.ScriptAnswer(QdtsAnswer::kClose);
    uint32_t serial = 7;
    EXPECT_EQ(kServerNoStatus, RequestSerial(&link, &serial));
    EXPECT_EQ(-1, link.sock);
    const size_t seen = qdts.model.Requests().size();
    uint64_t mac = 9;
    EXPECT_EQ(kServerNotConnected, RequestMAC(&link, &mac));
    EXPECT_EQ(kServerNotConnected, SendResults(&link, kResultsVerb, nullptr, 0, 1));
    ServerReply reply;
    EXPECT_EQ(kServerNotConnected, ReadReply(&link, &reply));
    EXPECT_EQ(9u, mac);
    // All three later calls failed before sending, so the model's request count is unchanged.
    EXPECT_EQ(seen, qdts.model.Requests().size());  // nothing more was sent
}

TEST_F(ServerClientTest, SilentServerTimesOutAndTheLinkGoesDown) {
    // A 200 ms limit keeps the silent-server case short; the link's own limit takes the place of
    // kServerReplyTimeoutMs.
    link.replyTimeoutMs = 200;
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    qdts.model.ScriptAnswer(QdtsAnswer::kSilent);
    uint32_t serial = 7;
    EXPECT_EQ(kSocketTimedOut, RequestSerial(&link, &serial));
    EXPECT_EQ(-1, link.sock);
    EXPECT_EQ(7u, serial);
}

TEST_F(ServerClientTest, NullLinkReadsAsNotConnected) {
    uint32_t serial = 7;
    uint64_t mac = 9;
    ServerReply reply;
    CalibrationItem items[kCalibrationItemCount] = {};
    EXPECT_EQ(kServerNotConnected, RequestSerial(nullptr, &serial));
    EXPECT_EQ(kServerNotConnected, RequestMAC(nullptr, &mac));
    EXPECT_EQ(kServerNotConnected, SendResults(nullptr, kJigResultsVerb, nullptr, 0, 1));
    EXPECT_EQ(kServerNotConnected, SendCalibration(nullptr, items, 1));
    EXPECT_EQ(kServerNotConnected, ReadReply(nullptr, &reply));
    EXPECT_EQ(kServerNotConnected, Connect(nullptr, "QDTestK5", 0.65, 5890, 0));
}

TEST_F(ServerClientTest, ResultsRequests) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    // An empty list, and the serial number as 16 lower-case digits.
    EXPECT_EQ(0, SendResults(&link, kResultsVerb, nullptr, 0, 450010002));
    // An empty list is sent as "{}". The serial is written as 16 lower-case hexadecimal digits:
    // 450010002 becomes 000000001ad29b92. "qtest" prints nothing on the console.
    EXPECT_EQ("qtest 0x000000001ad29b92 {}\r\n", qdts.model.Requests().back());
    EXPECT_EQ("", env.console);

    // Lines go in unchanged: a semicolon inside one makes more items for the server.
    const char* lines[] = {"QDtestK5 Version Passed x", "Open Dravlek Passed a;b",
                           "Serial Number Passed }"};
    // A full 64-bit serial checks that no digits are dropped. The three lines are joined with ';'
    // inside the braces.
    EXPECT_EQ(0, SendResults(&link, kJigResultsVerb, lines, 3, 0x0123456789ABCDEFULL));
    const std::string expected =
        "test 0x0123456789abcdef {QDtestK5 Version Passed x;Open Dravlek Passed a;b;"
        "Serial Number Passed }}\r\n";
    // The server splits on ';', so "a;b" inside the second line makes four items from three lines,
    // as the upload count below shows.
    EXPECT_EQ(expected, qdts.model.Requests().back());
    char tx[64];
    // The printed length counts the whole request, including its CR LF.
    Format64(tx, "TX length: %i\r\n", static_cast<int>(expected.size()));
    EXPECT_EQ(tx, env.console);
    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(2u, uploads.size());
    EXPECT_EQ("qtest", uploads[0].verb);
    EXPECT_EQ(450010002u, uploads[0].serialNumber);
    EXPECT_TRUE(uploads[0].items.empty());
    EXPECT_EQ("test", uploads[1].verb);
    EXPECT_EQ(4u, uploads[1].items.size());

    // A status other than 200 is the result.
    qdts.model.ScriptAnswer(QdtsAnswer::kStatus, 500);
    EXPECT_EQ(500, SendResults(&link, kResultsVerb, lines, 1, 1));
}

TEST_F(ServerClientTest, RequestThatWouldNotFitIsRefusedUnsent) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    // "qtest 0x" + 16 digits + " {" + line + "}\r\n": 29 characters around the
    // line, 28 for "test"; the whole text must stay below the buffer's size.
    struct Case {
        const char* verb;
        size_t lineLength;
        int32_t result;
    };
    // "qtest 0x" (8) plus 16 digits plus " {" plus "}\r\n" makes 29 characters around the line. A
    // 4066-character line gives 4095 bytes, below kResultsRequestSize (4096), while 4067 reaches
    // it and is refused. "test" is one character shorter, so 28.
    const Case cases[] = {
        {kResultsVerb, kResultsRequestSize - 1 - 29, 0},
        {kResultsVerb, kResultsRequestSize - 29, kServerRequestTooLong},
        {kJigResultsVerb, kJigResultsRequestSize - 1 - 28, 0},
        {kJigResultsVerb, kJigResultsRequestSize - 28, kServerRequestTooLong},
    };
    for (const Case& c : cases) {
        const std::string line(c.lineLength, 'r');
        const char* lines[] = {line.c_str()};
        const size_t before = qdts.model.Requests().size();
        env.console.clear();
        EXPECT_EQ(c.result, SendResults(&link, c.verb, lines, 1, 1)) << c.lineLength;
        if (c.result == 0) {
            ASSERT_EQ(before + 1, qdts.model.Requests().size());
            const std::string sent = qdts.model.Requests().back();
            EXPECT_EQ(line, sent.substr(sent.find('{') + 1, c.lineLength));
            EXPECT_EQ("}\r\n", sent.substr(sent.size() - 3));
        } else {
            EXPECT_EQ(before, qdts.model.Requests().size());
            // A refused request prints no length either, so the console stays empty.
            EXPECT_EQ("", env.console);
        }
        EXPECT_GE(link.sock, 0);  // a refused request leaves the link up
    }
    // Many lines that together overflow are refused as well.
    std::vector<std::string> many(60, std::string(80, 'm'));
    std::vector<const char*> pointers;
    pointers.reserve(many.size());
    for (const std::string& s : many) pointers.push_back(s.c_str());
    EXPECT_EQ(kServerRequestTooLong, SendResults(&link, kResultsVerb, pointers.data(), 60, 1));
    uint32_t serial = 0;
    // After the refusals the link still pairs requests with replies, so a serial request succeeds.
    EXPECT_EQ(0, RequestSerial(&link, &serial));
}

TEST_F(ServerClientTest, CalibrationRequestWithAndWithoutColons) {
    ASSERT_EQ(0, qdts.ConnectLink(&link));
    CalibrationItem items[kCalibrationItemCount];
    std::string expected = "cal 0x000000001ad29b92 {";
    // A label is cut at its first CR or LF, in the caller's text.
    CopyText(items[0].label, "HS 10.0V PSlope\r\nnoise");
    items[0].value = 0.000315123;
    expected += "HS 10.0V PSlope:0.000315123;";
    for (int i = 1; i < kCalibrationItemCount - 2; ++i) {
        FormatText(items[i].label, sizeof items[i].label, "HR %i Offset", i);
        // Gives values from -4.75 (i = 1) up to 5.0 (i = 40), so negative numbers and zero are
        // formatted with %.09f too, e.g. -4.750000000.
        items[i].value = (i - 20) * 0.25;
        char item[200];
        FormatText(item, sizeof item, "HR %i Offset:%.09f;", i, items[i].value);
        expected += item;
    }
    // Labels holding a colon carry their own value; an empty meter name still goes.
    CopyText(items[41].label, "Meter Name: HEWLETT-PACKARD,34401A\nrest");
    items[41].value = 99.0;
    CopyText(items[42].label, "Meter Serial: ");
    items[42].value = 99.0;
    // "Meter Serial: " goes with its trailing space and no value. The last item is followed by
    // "}", not ";".
    expected += "Meter Name: HEWLETT-PACKARD,34401A;Meter Serial: }\r\n";

    EXPECT_EQ(0, SendCalibration(&link, items, 450010002));
    EXPECT_EQ(expected, qdts.model.Requests().back());
    // The cut labels stay cut in the caller's items after the call.
    EXPECT_STREQ("HS 10.0V PSlope", items[0].label);
    EXPECT_STREQ("Meter Name: HEWLETT-PACKARD,34401A", items[41].label);
    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ("cal", uploads[0].verb);
    EXPECT_EQ(static_cast<size_t>(kCalibrationItemCount), uploads[0].items.size());
    EXPECT_EQ("", env.console);
}

}  // namespace
}  // namespace qdt
