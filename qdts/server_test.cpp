// The server over TCP: the station's own client against it, the limits, and
// concurrent stations, on SQLite and on PostgreSQL.
#include "qdts/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "qdts/queries.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"
#include "station/server.h"

namespace qdts {
namespace {

// The hello of the station that DefaultConfig() admits, sent as raw text by the LineClient tests;
// the server adds no line end of its own to what it checks.
constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4";

// Each test starts its own Server on the fixture's store pool, so what a test leaves in the
// database is its own; the fixture keeps every log line the server writes.
class ServerTest : public BackendTest {
  protected:
    void TearDown() override {
        // Stop() ends the background loop and waits for it, so no server thread outlives the
        // fixture's pool; tests that stop the server themselves make this call a second time.
        if (server) server->Stop();
    }
    // The loopback address and port 0 are forced over the caller's settings, so the kernel picks a
    // free port, which tests then read back with port().
    void StartServer(ServerConfig settings) {
        settings.listenAddress = "127.0.0.1";
        settings.port = 0;
        // The log callback runs on connection threads, so appends are serialized by logMutex and
        // Log() returns a copy taken under the same lock.
        server.reset(new Server(settings, pool.get(), [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            log += line + "\n";
        }));
        std::string error;
        ASSERT_TRUE(server->Listen(&error)) << error;
        server->Start();
    }
    // A station's link to the started server, not yet connected.
    qdt::ServerLink StationLink() const {
        // The link is filled in by hand (address and port) rather than connected, so each test
        // calls qdt::Connect itself and can check its status.
        qdt::ServerLink link = qdt::UnconnectedServerLink(&qdt::SystemPlatform());
        std::snprintf(link.address, sizeof link.address, "127.0.0.1");
        link.port = server->port();
        return link;
    }
    std::string Log() {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    std::unique_ptr<Server> server;
    std::mutex logMutex;
    std::string log;
};

// The first serial of the default range is 450010002 and the first MAC 0x5A1D40002001; both
// uploads name that serial, so the unit's history holds both runs and its one MAC.
TEST_P(ServerTest, TheStationsClientGetsItsValuesAndItsUploadsStored) {
    ASSERT_NO_FATAL_FAILURE(StartServer(DefaultConfig()));
    qdt::ServerLink link = StationLink();
    ASSERT_EQ(0, qdt::Connect(&link, qdt::kStationProgramName, 0.65, qdt::kHelloJigCode,
                              qdt::kServerPassword));
    uint32_t serial = 0;
    ASSERT_EQ(0, qdt::RequestSerial(&link, &serial));
    EXPECT_EQ(450010002u, serial);
    uint64_t mac = 0;
    ASSERT_EQ(0, qdt::RequestMAC(&link, &mac));
    EXPECT_EQ(0x5A1D40002001ULL, mac);
    const char* lines[] = {"Open Dravlek : Passed : Opened USB",
                           "Serial Number : Passed : New Serial: 450010002"};
    EXPECT_EQ(0, qdt::SendResults(&link, qdt::kResultsVerb, lines, 2, serial));
    qdt::CalibrationItem items[qdt::kCalibrationItemCount];
    for (int i = 0; i < qdt::kCalibrationItemCount; ++i) {
        std::snprintf(items[i].label, sizeof items[i].label, "Item %d", i);
        items[i].value = i * 0.5;
    }
    // Item 42's label carries "label: value" text, which the store splits at the colon, so it is
    // read back below as a text value rather than a number.
    std::snprintf(items[42].label, sizeof items[42].label, "Meter Serial: 3146A12345");
    EXPECT_EQ(0, qdt::SendCalibration(&link, items, serial));
    // The database is queried only after the link is closed; every upload already got its 200, so
    // both runs are stored by then.
    close(link.sock);

    UnitHistory unit;
    std::string error;
    ASSERT_TRUE(QueryUnit(store->db(), serial, &unit, &error)) << error;
    ASSERT_TRUE(unit.allocation);
    // The allocation records the peer address that the server put into the session's station
    // before the hello.
    EXPECT_EQ("127.0.0.1", unit.allocation->station.address);
    EXPECT_EQ(kSerialReported, unit.allocation->state);
    ASSERT_EQ(1u, unit.macs.size());
    ASSERT_EQ(2u, unit.runs.size());
    ASSERT_EQ(2u, unit.runs[0].rows.size());
    EXPECT_EQ("New Serial: 450010002", unit.runs[0].rows[1].detail);
    // Item 3 was given the value 3 × 0.5, which is read back as the number 1.5.
    ASSERT_EQ(43u, unit.runs[1].items.size());
    EXPECT_EQ("Item 3", unit.runs[1].items[3].label);
    EXPECT_DOUBLE_EQ(1.5, unit.runs[1].items[3].number);
    EXPECT_EQ("3146A12345", unit.runs[1].items[42].value);
}

TEST_P(ServerTest, TheLiveViewShowsAdmittedConnectionsAndTheirUnit) {
    ASSERT_NO_FATAL_FAILURE(StartServer(DefaultConfig()));
    qdt::ServerLink link = StationLink();
    ASSERT_EQ(0, qdt::Connect(&link, qdt::kStationProgramName, 0.65, qdt::kHelloJigCode,
                              qdt::kServerPassword));
    // Right after the hello is admitted the station is in the live view, with no unit yet, since
    // it has neither allocated a serial nor uploaded.
    std::vector<LiveStation> live = server->live().Snapshot();
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ("127.0.0.1", live[0].station.address);
    EXPECT_EQ(qdt::kHelloJigCode, live[0].station.jigCode);
    EXPECT_GT(live[0].station.helloMs, 0);
    EXPECT_FALSE(live[0].hasSerial);
    uint32_t serial = 0;
    ASSERT_EQ(0, qdt::RequestSerial(&link, &serial));
    live = server->live().Snapshot();
    ASSERT_EQ(1u, live.size());
    EXPECT_TRUE(live[0].hasSerial);
    EXPECT_EQ(serial, live[0].serial);
    // The unit's since-time is taken when the serial is allocated, which comes after the hello, so
    // it cannot be earlier than helloMs.
    EXPECT_GE(live[0].serialSinceMs, live[0].station.helloMs);
    // A refused hello is never shown.
    qdt::ServerLink other = StationLink();
    // Flipping the lowest bit of the password makes it differ from the configured one, so the
    // hello is refused with a status and never enters the live view.
    EXPECT_NE(0, qdt::Connect(&other, qdt::kStationProgramName, 0.65, qdt::kHelloJigCode,
                              qdt::kServerPassword ^ 1));
    if (other.sock >= 0) close(other.sock);
    EXPECT_EQ(1u, server->live().Snapshot().size());
    // The upload stores the hello time of its connection.
    const char* lines[] = {"Open Dravlek : Passed : Opened USB"};
    EXPECT_EQ(0, qdt::SendResults(&link, qdt::kResultsVerb, lines, 1, serial));
    std::vector<SqlRow> rows;
    std::string error;
    ASSERT_TRUE(store->db()->Exec("SELECT hello_ms FROM runs", {}, &rows, &error)) << error;
    ASSERT_EQ(1u, rows.size());
    // Each stored run carries the helloMs of the connection it came on, the same value the live
    // view shows.
    EXPECT_EQ(live[0].station.helloMs, CellInt(rows[0][0]));
    close(link.sock);
    // Removal from the live view happens on the server's thread after it sees the close, so the
    // test polls for up to 5 s rather than checking once.
    for (int i = 0; i < 500 && !server->live().Snapshot().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(server->live().Snapshot().empty());
}

TEST_P(ServerTest, RefusedStationIsClosedAfterItsStatus) {
    ASSERT_NO_FATAL_FAILURE(StartServer(DefaultConfig()));
    qdt::ServerLink link = StationLink();
    // Only the program name differs from an admitted station, so the hello gets 403 and the
    // connection is closed.
    EXPECT_EQ(403, qdt::Connect(&link, "Other", 0.65, qdt::kHelloJigCode, qdt::kServerPassword));
    uint32_t serial = 0;
    // Closed: no reply (no status, or a reset, depending on timing); the link is down.
    EXPECT_NE(0, qdt::RequestSerial(&link, &serial));
    EXPECT_EQ(-1, link.sock);
    EXPECT_EQ(0u, serial);
    EXPECT_NE(std::string::npos, Log().find("refused station Other 0.65 jig 00001702")) << Log();
    // The refusal line names the program, version and jig, but never the password word the hello
    // carried.
    EXPECT_EQ(std::string::npos, Log().find("5C3E91F4")) << "the password word is logged";
}

// The other station is admitted before the flood, so it shows that one connection going over the
// limit leaves the others' service intact.
TEST_P(ServerTest, OverLongLineIsAnswered414AndClosedWithoutDisturbingOthers) {
    ServerConfig settings = DefaultConfig();
    settings.maxLineBytes = 1000;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    LineClient other;
    std::string reply;
    ASSERT_TRUE(other.Connect(server->port()));
    ASSERT_TRUE(other.Request(kHello, &reply));
    LineClient flooder;
    ASSERT_TRUE(flooder.Connect(server->port()));
    ASSERT_TRUE(flooder.Request(kHello, &reply));
    // 5011 bytes with no line end, well over the 1000-byte limit, so the server answers 414
    // without ever seeing a complete line.
    ASSERT_TRUE(flooder.Send("qtest 0x1 {" + std::string(5000, 'x')));
    ASSERT_TRUE(flooder.ReadLine(&reply));
    EXPECT_EQ("414\r\n", reply);
    EXPECT_TRUE(flooder.Closed(5000));
    // A line of exactly the limit, line end included, is taken.
    const std::string exact = "qtest 0x1 {" + std::string(1000 - 14, 'y') + "}";
    ASSERT_TRUE(other.Request(exact, &reply));
    EXPECT_EQ("200\r\n", reply);
    ASSERT_TRUE(other.Request("serial", &reply));
    // The serial is the first one of the default range, 450010002, written in hex; the upload
    // before it allocated nothing.
    EXPECT_EQ("200 0x1AD29B92\r\n", reply);
    EXPECT_NE(std::string::npos, Log().find("line longer than 1000 bytes")) << Log();
}

// Two admitted connections fill maxConnections, so the third gets 421 as soon as it connects,
// before it has sent a hello.
TEST_P(ServerTest, ConnectionsOverTheLimitAreAnswered421) {
    ServerConfig settings = DefaultConfig();
    settings.maxConnections = 2;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    LineClient a, b, c;
    std::string reply;
    ASSERT_TRUE(a.Connect(server->port()) && a.Request(kHello, &reply));
    ASSERT_TRUE(b.Connect(server->port()) && b.Request(kHello, &reply));
    ASSERT_TRUE(c.Connect(server->port()));
    ASSERT_TRUE(c.ReadLine(&reply));
    EXPECT_EQ("421\r\n", reply);
    EXPECT_TRUE(c.Closed(5000));
    // Once one leaves, a new station gets in.
    a.Close();
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
        LineClient d;
        admitted = d.Connect(server->port()) && d.Request(kHello, &reply) && reply == "200\r\n";
        if (!admitted) usleep(100000);
    }
    EXPECT_TRUE(admitted);
}

TEST_P(ServerTest, IdleConnectionsAreClosed) {
    ServerConfig settings = DefaultConfig();
    settings.idleTimeoutSeconds = 1;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    LineClient client;
    std::string reply;
    ASSERT_TRUE(client.Connect(server->port()) && client.Request(kHello, &reply));
    EXPECT_TRUE(client.Closed(5000));
    EXPECT_NE(std::string::npos, Log().find("idle time-out")) << Log();
}

// Connects from `from` until the hello is admitted or timeoutMs pass; then the
// station asks for a serial. The serial's reply, or the last refusal.
std::string ServedStation(uint16_t port, const char* from, int timeoutMs) {
    std::string reply;
    for (int waited = 0; waited <= timeoutMs; waited += 200) {
        LineClient station;
        if (station.Connect(port, from) && station.Request(kHello, &reply) && reply == "200\r\n") {
            return station.Request("serial", &reply) ? reply : "no reply to serial";
        }
        usleep(200000);
    }
    // After the last try this is the reply to the last hello (421, 403 or empty), not a serial.
    return reply;
}

// 128 connections that never send a byte (the whole default limit) must not
// keep a station of the line out: from one address the per-address cap stops
// them, from many the hello time-out closes them within seconds.
TEST_P(ServerTest, IdleConnectionsCannotLockTheStationsOut) {
    struct Case {
        const char* name;
        bool manyAddresses;
        int waitMs;  // how long the station may have to retry
    };
    // From one address a single try must work at once, since the per-address cap refuses the idle
    // connections; from many addresses the station may wait out the 2 s hello limit.
    for (const Case& c : {Case{"from one address", false, 0}, Case{"from many", true, 10000}}) {
        SCOPED_TRACE(c.name);
        ServerConfig settings = DefaultConfig();
        settings.helloTimeoutSeconds = 2;
        ASSERT_NO_FATAL_FAILURE(StartServer(settings));
        std::vector<std::unique_ptr<LineClient>> idle;
        // The idle connections number exactly maxConnections, the whole connection limit, and none
        // of them sends a byte.
        for (int i = 0; i < settings.maxConnections; ++i) {
            const std::string from =
                c.manyAddresses ? "127.0.1." + std::to_string(i + 1) : "127.0.0.1";
            idle.emplace_back(new LineClient);
            ASSERT_TRUE(idle.back()->Connect(server->port(), from.c_str()));
        }
        const std::string reply = ServedStation(server->port(), "127.0.0.2", c.waitMs);
        EXPECT_EQ(0u, reply.find("200 0x")) << reply << Log();
        // Stopping here frees the listening port and the idle connections' threads before the next
        // case's StartServer replaces the server.
        server->Stop();
    }
}

// Before its hello a connection has seconds, however it trickles bytes; once
// admitted it keeps the long idle limit.
TEST_P(ServerTest, TheHelloHasAShortLimitAndTheAdmittedStationTheLongOne) {
    ServerConfig settings = DefaultConfig();
    settings.helloTimeoutSeconds = 1;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    LineClient trickler;
    ASSERT_TRUE(trickler.Connect(server->port()));
    LineClient station;
    std::string reply;
    ASSERT_TRUE(station.Connect(server->port()) && station.Request(kHello, &reply));
    EXPECT_EQ("200\r\n", reply);
    bool closed = false;
    // A byte every 250 ms never completes a hello line; the 1 s hello limit must close the
    // connection anyway, within the 20 tries (about 5 s).
    for (int i = 0; i < 20 && !closed; ++i) {
        closed = !trickler.Send("I") || trickler.Closed(250);
    }
    EXPECT_TRUE(closed) << "a trickled hello kept its connection";
    EXPECT_NE(std::string::npos, Log().find("no admitted hello within 1 s")) << Log();
    // The admitted station was idle the whole time the trickler was cut off, and it is still
    // served.
    ASSERT_TRUE(station.Request("serial", &reply));
    EXPECT_EQ(0u, reply.find("200 0x")) << reply;
}

// A password-guessing loop and a loop of refused connections cannot flood the
// log: each address gets a few lines a minute; the stations' events are all kept.
TEST_P(ServerTest, RefusalLoopsAreLoggedAtALimitedRate) {
    ServerConfig settings = DefaultConfig();
    settings.maxConnectionsPerAddress = 1;
    settings.helloTimeoutSeconds = 600;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    LineClient holder;  // takes the one slot of 127.0.0.3
    ASSERT_TRUE(holder.Connect(server->port(), "127.0.0.3"));
    constexpr int kAttempts = 200;
    std::string reply;
    for (int i = 0; i < kAttempts; ++i) {
        LineClient guesser;
        ASSERT_TRUE(guesser.Connect(server->port(), "127.0.0.4"));
        ASSERT_TRUE(guesser.Request(
            "ID QDTestK5 0.65 QDTJ:00001702 PW:" + std::to_string(10000000 + i), &reply));
        ASSERT_EQ("403\r\n", reply);
        LineClient refused;
        ASSERT_TRUE(refused.Connect(server->port(), "127.0.0.3"));
        ASSERT_TRUE(refused.ReadLine(&reply));
        ASSERT_EQ("421\r\n", reply);
        // Each refused connection must be closed before the next round; otherwise the per-address
        // cap would change what the next try sees.
        ASSERT_TRUE(guesser.Closed(5000) && refused.Closed(5000));
    }
    // A station on another address is logged in full meanwhile.
    EXPECT_EQ(0u, ServedStation(server->port(), "127.0.0.2", 0).find("200 0x"));
    server->Stop();
    const std::string log = Log();
    size_t lines = 0;
    // 200 rounds each cause two refusals (400 in all), yet the log must stay under 100 lines in
    // total.
    for (char c : log) lines += c == '\n';
    EXPECT_LT(lines, 100u) << log;
    EXPECT_NE(std::string::npos, log.find("WARN [127.0.0.4:")) << log;
    EXPECT_NE(std::string::npos, log.find("refused station QDTestK5")) << log;
    EXPECT_NE(std::string::npos, log.find("refused: 1 connections already open from")) << log;
    EXPECT_NE(std::string::npos, log.find("INFO [127.0.0.2:")) << log;
    EXPECT_NE(std::string::npos, log.find("serial 450010002 allocated")) << log;
    // The lines held back are counted once the server stops.
    EXPECT_NE(std::string::npos, log.find("WARN [127.0.0.4] suppressed ")) << log;
    EXPECT_NE(std::string::npos, log.find("WARN [127.0.0.3] suppressed ")) << log;
}

// A client that sends many requests without reading the replies gets no value
// ahead of the replies it reads: each value committed is one it was given.
TEST_P(ServerTest, PipelinedRequestsAreNotServedAheadOfTheReplies) {
    ASSERT_NO_FATAL_FAILURE(StartServer(DefaultConfig()));
    LineClient client;
    std::string reply;
    ASSERT_TRUE(client.Connect(server->port()) && client.Request(kHello, &reply));
    // The send timeout makes the sender's blocking Send() fail once the server stops reading, so
    // sender.join() below returns.
    timeval limit{3, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string flood;
    // 20000 requests in one write, far more than the socket buffers hold, so the client stops
    // reading while requests are still queued.
    for (int i = 0; i < 20000; ++i) flood += "serial\r\n";
    std::thread sender([&] { client.Send(flood); });
    int values = 0;
    // Replies are read one at a time with a 2 s limit each; only those carrying a value are
    // counted.
    for (int i = 0; i < 367 && client.ReadLine(&reply, 2000); ++i) {
        if (reply.rfind("200 0x", 0) == 0) ++values;
    }
    // Give the server time to run ahead, if it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<SerialRecord> committed;
    std::string error;
    ASSERT_TRUE(QueryUnreported(store->db(), &committed, &error)) << error;
    EXPECT_GE(values, 1);
    // Every serial left unreported in the database must be one whose reply the client read; a
    // server that allocated ahead would commit more than were counted.
    EXPECT_LE(committed.size(), static_cast<size_t>(values));
    // The server logs that a request came before its previous reply was read, which shows the
    // pipelining was detected.
    EXPECT_NE(std::string::npos, Log().find("before the previous reply")) << Log();
    server->Stop();
    // The sender is joined only after Stop(), which closes the connection and so ends its blocked
    // write.
    sender.join();
}

TEST_P(ServerTest, ConcurrentStationsNeverGetTheSameValue) {
    ASSERT_NO_FATAL_FAILURE(StartServer(DefaultConfig()));
    constexpr int kStations = 8;
    constexpr int kEach = 15;
    std::mutex mutex;
    std::vector<std::string> values;
    std::vector<std::thread> stations;
    stations.reserve(kStations);
    for (int s = 0; s < kStations; ++s) {
        stations.emplace_back([&] {
            LineClient client;
            std::string reply;
            // A station that cannot connect or be admitted just returns; the size check below then
            // fails for it.
            if (!client.Connect(server->port()) || !client.Request(kHello, &reply)) return;
            for (int i = 0; i < kEach; ++i) {
                for (const char* request : {"serial", "mac"}) {
                    if (!client.Request(request, &reply)) return;
                    std::lock_guard<std::mutex> lock(mutex);
                    // The verb is prefixed so that a serial and a MAC with the same hex text still
                    // count as two different values in the set.
                    values.push_back(std::string(request) + " " + reply);
                }
            }
        });
    }
    for (std::thread& t : stations) t.join();
    // 8 stations × 15 rounds × 2 requests = 240 replies, one for each request, all distinct and
    // all carrying a value.
    ASSERT_EQ(2u * kStations * kEach, values.size());
    const std::set<std::string> unique(values.begin(), values.end());
    EXPECT_EQ(values.size(), unique.size());
    for (const std::string& v : values)
        EXPECT_EQ(0u, v.find(v[0] == 's' ? "serial 200 0x" : "mac 200 0x")) << v;
}

QDTS_ON_BOTH_BACKENDS(ServerTest);

}  // namespace
}  // namespace qdts
