/*
 * Tests the model by feeding it lines directly through a one-connection helper, then the TCP
 * server against a model on an ephemeral loopback port. The model tests cover the hello checks,
 * handing out each serial number and MAC address once, scripted answers and their text form,
 * upload recording, and arbitrary input bytes. The server tests cover lines split across sends,
 * the 414 limit and closing, and switching refusal on and off. Each test builds a fresh model, so
 * the handed-out values start again from the default ranges.
 */
#include "sim/qdts_model.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sim/qdts_server.h"

namespace sim {
namespace {

// A hello the default model accepts: its PW word matches kQdtsPassword.
constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n";

// Feeds lines to the model as one connection.
struct Session {
    explicit Session(QdtsModel* m) : model(m) {}
    // Returns the reply text only for kReply and an empty string for kClose or kSilent. The action
    // goes to *action when a pointer is given.
    std::string Send(const std::string& line, QdtsAction* action = nullptr) {
        std::string reply;
        const QdtsAction a = model->HandleLine(&session, line.data(), line.size(), &reply);
        if (action != nullptr) *action = a;
        return a == QdtsAction::kReply ? reply : std::string();
    }
    QdtsModel* model;
    QdtsSession session;
};

TEST(QdtsModel, HelloChecks) {
    QdtsModel model;
    struct Case {
        const char* line;
        const char* reply;
    };
    // Each case gets a fresh Session, so an accepted hello in one case does not carry over to the
    // next. A bare LF line end is accepted, and a short QDTJ field, a non-numeric version, an
    // empty name or a missing PW field each give 400.
    const Case cases[] = {
        {kHello, "200\r\n"},
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\n", "200\r\n"},
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F5\r\n", "403\r\n"},
        {"ID QDTestK5 0.65 QDTJ:1702 PW:5C3E91F4\r\n", "400\r\n"},
        {"ID QDTestK5 x.65 QDTJ:00001702 PW:5C3E91F4\r\n", "400\r\n"},
        {"ID  0.65 QDTJ:00001702 PW:5C3E91F4\r\n", "400\r\n"},
        {"ID QDTestK5 0.65 QDTJ:00001702\r\n", "400\r\n"},
    };
    for (const Case& c : cases) {
        Session s(&model);
        EXPECT_EQ(c.reply, s.Send(c.line)) << c.line;
    }
    // Requests before an accepted hello.
    Session s(&model);
    // Sent before any hello, so 401; after the hello an unknown verb gives 400 and hands nothing
    // out. The serial that follows is still the first default, 0x1AD29B92 = 450010002.
    EXPECT_EQ("401\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("200\r\n", s.Send(kHello));
    EXPECT_EQ("400\r\n", s.Send("what\r\n"));
    EXPECT_EQ("200 0x1AD29B92\r\n", s.Send("serial\r\n"));
}

TEST(QdtsModel, HandsOutEachValueOnceAndRunsOut) {
    QdtsModel model;
    Session s(&model);
    s.Send(kHello);
    // A two-value range: 450010002 and 450010003 are handed out, then the third request gets 503.
    model.SetSerialRange(450010002, 450010003);
    EXPECT_EQ("200 0x1AD29B92\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("200 0x1AD29B93\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("503\r\n", s.Send("serial\r\n"));
    // A range moved back over used numbers starts after them.
    model.SetSerialRange(450010002, 450010005);
    // 450010004, the first value above the highest handed out, not the range start 450010002.
    EXPECT_EQ("200 0x1AD29B94\r\n", s.Send("serial\r\n"));
    model.SetSerialRange(450010002, 450010004);
    // 450010004 is already used, so this range has nothing left.
    EXPECT_EQ("503\r\n", s.Send("serial\r\n"));
    EXPECT_EQ((std::vector<uint32_t>{450010002, 450010003, 450010004}), model.SerialsHandedOut());

    EXPECT_EQ("200 0x5A1D40002001\r\n", s.Send("mac\r\n"));
    // Moved back below 0x5A1D40002001, which is already handed out, so the next MAC is
    // 0x5A1D40002002.
    model.SetMacRange(0x5A1D40002000, 0x5A1D40002002);
    EXPECT_EQ("200 0x5A1D40002002\r\n", s.Send("mac\r\n"));
    EXPECT_EQ("503\r\n", s.Send("mac\r\n"));
    // Scripted failures hand nothing out.
    model.SetSerialRange(460010000, 460010000);
    // The 500 is consumed by this serial request and hands nothing out, so the next request still
    // gets 460010000 (0x1B6B3210).
    model.ScriptAnswer(QdtsAnswer::kStatus, 500);
    EXPECT_EQ("500\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("200 0x1B6B3210\r\n", s.Send("serial\r\n"));
}

TEST(QdtsModel, ScriptedAnswers) {
    QdtsModel model;
    Session s(&model);
    s.Send(kHello);
    QdtsScript raw;
    raw.answer = QdtsAnswer::kRaw;
    raw.raw = "20 0x1\r\n";
    // Six answers queue in order and each serial request below takes one. Only nohex and lf hand
    // out a value (92 and 93), so after err, raw, close and silent the next normal reply is
    // 0x1AD29B94.
    model.ScriptAnswer(QdtsAnswer::kNoHexPrefix);
    model.ScriptAnswer(QdtsAnswer::kLfOnly);
    model.ScriptAnswer(QdtsAnswer::kNoNumber);
    model.Script(raw);
    model.ScriptAnswer(QdtsAnswer::kClose);
    model.ScriptAnswer(QdtsAnswer::kSilent);
    EXPECT_EQ("200 1AD29B92\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("200 0x1AD29B93\n", s.Send("serial\r\n"));
    EXPECT_EQ("ERR\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("20 0x1\r\n", s.Send("serial\r\n"));
    QdtsAction action = QdtsAction::kReply;
    s.Send("serial\r\n", &action);
    EXPECT_EQ(QdtsAction::kClose, action);
    s.Send("serial\r\n", &action);
    EXPECT_EQ(QdtsAction::kSilent, action);
    EXPECT_EQ("200 0x1AD29B94\r\n", s.Send("serial\r\n"));
    // One line more than asked for: an extra "200", or the reply twice (one
    // value handed out).
    model.ScriptAnswer(QdtsAnswer::kExtraOk);
    model.ScriptAnswer(QdtsAnswer::kTwice);
    model.ScriptAnswer(QdtsAnswer::kTwice);
    // kExtraOk hands out 0x1AD29B95. The first kTwice applies to the mac request and the second to
    // the hello, each repeating one reply.
    EXPECT_EQ("200 0x1AD29B95\r\n200\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("200 0x5A1D40002001\r\n200 0x5A1D40002001\r\n", s.Send("mac\r\n"));
    EXPECT_EQ("200\r\n200\r\n", s.Send(kHello));
    // The twice-sent MAC counts as one value handed out.
    EXPECT_EQ((std::vector<uint64_t>{0x5A1D40002001u}), model.MacsHandedOut());

    struct Parsed {
        const char* text;
        bool ok;
        QdtsAnswer answer;
    };
    // Rejected texts: an empty or non-numeric status, status 1000, and an unknown word.
    const Parsed parsed[] = {
        {"normal", true, QdtsAnswer::kNormal},       {"status:404", true, QdtsAnswer::kStatus},
        {"err", true, QdtsAnswer::kNoNumber},        {"nohex", true, QdtsAnswer::kNoHexPrefix},
        {"lf", true, QdtsAnswer::kLfOnly},           {"close", true, QdtsAnswer::kClose},
        {"silent", true, QdtsAnswer::kSilent},       {"raw:ERR 5", true, QdtsAnswer::kRaw},
        {"extra", true, QdtsAnswer::kExtraOk},       {"twice", true, QdtsAnswer::kTwice},
        {"status:", false, QdtsAnswer::kNormal},     {"status:4x", false, QdtsAnswer::kNormal},
        {"status:1000", false, QdtsAnswer::kNormal}, {"bogus", false, QdtsAnswer::kNormal},
    };
    for (const Parsed& p : parsed) {
        QdtsScript script;
        EXPECT_EQ(p.ok, ParseQdtsScript(p.text, &script)) << p.text;
        if (p.ok) {
            EXPECT_EQ(p.answer, script.answer) << p.text;
        }
    }
    QdtsScript script;
    ASSERT_TRUE(ParseQdtsScript("raw:ERR 5", &script));
    EXPECT_EQ("ERR 5\r\n", script.raw);
    EXPECT_EQ("", script.request);
    // The "=" after "raw:" belongs to the text; it is not read as a request-kind prefix.
    ASSERT_TRUE(ParseQdtsScript("raw:a=b", &script));
    EXPECT_EQ("a=b\r\n", script.raw);
    // An unknown request kind before "=" makes the whole text invalid.
    EXPECT_FALSE(ParseQdtsScript("fish=close", &script));

    // An answer for one kind of request waits for that kind.
    ASSERT_TRUE(ParseQdtsScript("mac=status:404", &script));
    EXPECT_EQ("mac", script.request);
    model.Script(script);
    // The mac-only answer waits in the queue, so this serial is answered normally with 0x1AD29B96.
    EXPECT_EQ("200 0x1AD29B96\r\n", s.Send("serial\r\n"));
    EXPECT_EQ("404\r\n", s.Send("mac\r\n"));
    // The 404 handed out nothing, so the next MAC is 0x5A1D40002002; 0x5A1D40002001 went out
    // earlier.
    EXPECT_EQ("200 0x5A1D40002002\r\n", s.Send("mac\r\n"));
}

TEST(QdtsModel, RecordsUploadsAsReceived) {
    // mkstemp creates the file and fills in the X's. The descriptor is closed at once because the
    // model opens the file by path.
    char path[] = "/tmp/qdts_record_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    QdtsModel model;
    ASSERT_TRUE(model.SetRecordFile(path));
    Session s(&model);
    s.Send(kHello);
    // Serial digits may be lower case and padded with zeros: 0x000000001ad29b92 is 450010002.
    // Spaces inside items are kept.
    const std::string results = "qtest 0x000000001ad29b92 {A Passed;B Passed x;y}\r\n";
    const std::string empty = "test 0x000000001ad29b92 {}\r\n";
    // The item after the ';' ends in a space, yet it still counts as the second item.
    const std::string cal = "cal 0x1AD29B92 {HS 10.0V PSlope:0.000315123;Meter Name: }\r\n";
    EXPECT_EQ("200\r\n", s.Send(results));
    EXPECT_EQ("200\r\n", s.Send(empty));
    EXPECT_EQ("200\r\n", s.Send(cal));
    // Missing "0x", no closing brace, and "0x" with no digits each give 400. None of them is
    // recorded.
    EXPECT_EQ("400\r\n", s.Send("qtest 1ad29b92 {}\r\n"));
    EXPECT_EQ("400\r\n", s.Send("qtest 0x1ad29b92 {\r\n"));
    EXPECT_EQ("400\r\n", s.Send("cal 0x {}\r\n"));
    const std::vector<QdtsUpload> uploads = model.Uploads();
    ASSERT_EQ(3u, uploads.size());
    EXPECT_EQ("qtest", uploads[0].verb);
    EXPECT_EQ(450010002u, uploads[0].serialNumber);
    EXPECT_EQ((std::vector<std::string>{"A Passed", "B Passed x", "y"}), uploads[0].items);
    EXPECT_EQ(results, uploads[0].line);
    EXPECT_TRUE(uploads[1].items.empty());
    EXPECT_EQ("cal", uploads[2].verb);
    EXPECT_EQ(2u, uploads[2].items.size());
    // Recording is switched off before the file is read back. The file must then hold exactly the
    // three accepted lines, in order, with their CR LF.
    ASSERT_TRUE(model.SetRecordFile(""));
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(results + empty + cal, content.str());
    std::remove(path);
}

TEST(QdtsModel, SurvivesAnyBytes) {
    QdtsModel model;
    // A fixed seed keeps the 2000 rounds the same on every run. Even rounds send the hello first,
    // so both the 401 path and the request parsers get input.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        Session s(&model);
        if (round % 2 == 0) s.Send(kHello);
        std::string line(random() % 300, '\0');
        for (char& c : line) c = static_cast<char>(random());
        // Bias towards the parser's interesting characters.
        static const char kSpecial[] = "0x{};: \r\nIDqtestcal";
        // kSpecial has 19 characters, so random() % 19 never picks its terminating NUL.
        for (size_t i = 0; i < line.size(); i += 3) line[i] = kSpecial[random() % 19];
        std::string reply;
        const QdtsAction action = model.HandleLine(&s.session, line.data(), line.size(), &reply);
        if (action == QdtsAction::kReply) {
            // The shortest reply, such as "200\r\n" or "ERR\r\n", is 5 bytes. No script is set, so
            // every reply must end in CR LF.
            ASSERT_GE(reply.size(), 5u);
            EXPECT_EQ("\r\n", reply.substr(reply.size() - 2));
        }
    }
}

// Over TCP: lines split at LF however the bytes arrive, a too-long line
// answered 414 and closed, refusal switched on and off.
class QdtsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 asks for an ephemeral port, and Listen writes the bound one to port.
        ASSERT_EQ(0, server.Listen("127.0.0.1", 0, &port));
        ASSERT_EQ(0, server.Start());
    }
    int Dial() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        // A refused connect returns -1, which CloseAndRefuse relies on.
        if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Reads until n bytes came, the peer closed, or two seconds passed.
    static std::string Read(int fd, size_t n) {
        std::string text;
        while (text.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buf[256];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            text.append(buf, static_cast<size_t>(got));
        }
        return text;
    }
    // True only when recv reports end of stream within two seconds. Data arriving instead, or a
    // timeout, gives false.
    static bool Closed(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }

    QdtsModel model;
    QdtsServer server{&model};
    uint16_t port = 0;
};

TEST_F(QdtsServerTest, LinesInPiecesAndTogether) {
    const int fd = Dial();
    ASSERT_GE(fd, 0);
    const std::string hello = kHello;
    // The first 10 bytes of the hello go alone, with a 20 ms pause, so the server likely sees a
    // partial line first.
    ASSERT_EQ(10, send(fd, hello.data(), 10, 0));
    usleep(20000);
    const std::string rest = hello.substr(10) + "serial\r\nmac\r\n";
    ASSERT_EQ(static_cast<ssize_t>(rest.size()), send(fd, rest.data(), rest.size(), 0));
    // 41 bytes = 5 ("200\r\n") + 16 (serial reply) + 20 (MAC reply).
    EXPECT_EQ("200\r\n200 0x1AD29B92\r\n200 0x5A1D40002001\r\n", Read(fd, 41));
    // The hello was split across two sends but is recorded as one whole line.
    EXPECT_EQ(hello, model.Requests()[0]);
    close(fd);
}

TEST_F(QdtsServerTest, TooLongLineIsRefusedAndClosed) {
    const int fd = Dial();
    ASSERT_GE(fd, 0);
    // 20010 bytes with no LF, so no line is ever complete. MSG_NOSIGNAL turns a write to a closed
    // peer into an error that ends the loop, instead of a SIGPIPE.
    const std::string junk(kQdtsMaxLineBytes + 10, 'j');
    size_t sent = 0;
    while (sent < junk.size()) {
        const ssize_t n = send(fd, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ("414\r\n", Read(fd, 5));
    EXPECT_TRUE(Closed(fd));
    close(fd);
    // The overlong line never reaches HandleLine, so it is not recorded.
    EXPECT_TRUE(model.Requests().empty());
}

TEST_F(QdtsServerTest, CloseAndRefuse) {
    int fd = Dial();
    ASSERT_GE(fd, 0);
    // The scripted close applies to this first request even though no hello was sent. A 401 reply
    // would make Closed() false.
    model.ScriptAnswer(QdtsAnswer::kClose);
    ASSERT_EQ(5, send(fd, "mac\r\n", 5, 0));
    EXPECT_TRUE(Closed(fd));
    close(fd);

    model.SetRefuseConnections(true);
    // Sync makes the running loop apply the refusal setting before the next Dial.
    server.Sync();
    EXPECT_EQ(-1, Dial());
    model.SetRefuseConnections(false);
    server.Sync();
    fd = Dial();
    ASSERT_GE(fd, 0);
    const std::string hello = kHello;
    send(fd, hello.data(), hello.size(), 0);
    EXPECT_EQ("200\r\n", Read(fd, 5));
    close(fd);
}

}  // namespace
}  // namespace sim
