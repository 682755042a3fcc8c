// Crash tests: 16 stations request serials and MACs and upload while the
// server is killed with SIGKILL at random moments and restarted, while the
// PostgreSQL server itself is restarted, and while two servers share one
// database and one of them is killed. Afterwards no value was handed out twice
// and every upload answered 200 is stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "qdts/queries.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"

namespace qdts {
namespace {

constexpr int kStations = 16;
constexpr int kRounds = 5;
constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4";

class CrashTest : public ::testing::TestWithParam<Backend> {};

struct Handed {
    std::mutex mutex;
    std::vector<std::string> serials;  // every "200 0x..." reply to "serial"
    std::vector<std::string> macs;
    std::vector<std::string> uploads;  // every upload line answered 200
    int storageFailures = 0;           // "500" replies

    size_t SerialCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return serials.size();
    }
};

void Count500(const std::string& reply, Handed* handed) {
    if (reply != "500\r\n") return;
    {
        std::lock_guard<std::mutex> lock(handed->mutex);
        ++handed->storageFailures;
    }
    usleep(10000);  // a station stops its run on a failure; this one retries, not too fast
}

// One station: reconnects after every failure and carries on until stop. With
// several servers it starts on one of them and moves to the next one when a
// connection fails (as a line's fail-over would).
void Station(int id, const std::vector<uint16_t>* ports, std::atomic<bool>* stop, Handed* handed) {
    LineClient client;
    bool connected = false;
    int upload = 0;
    size_t server = static_cast<size_t>(id) % ports->size();
    while (!stop->load()) {
        std::string reply;
        if (!connected) {
            connected = client.Connect((*ports)[server]) && client.Request(kHello, &reply, 3000) &&
                        reply == "200\r\n";
            if (!connected) {
                server = (server + 1) % ports->size();
                usleep(20000);
            }
            continue;
        }
        std::string serial;
        if (!client.Request("serial", &reply, 3000)) {
            connected = false;
            continue;
        }
        Count500(reply, handed);
        if (reply.rfind("200 0x", 0) == 0) {
            serial = reply.substr(6, 8);
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->serials.push_back(reply);
        }
        if (!client.Request("mac", &reply, 3000)) {
            connected = false;
            continue;
        }
        Count500(reply, handed);
        if (reply.rfind("200 0x", 0) == 0) {
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->macs.push_back(reply);
        }
        const std::string line = "qtest 0x00000000" + (serial.empty() ? "00000001" : serial) +
                                 " {Station " + std::to_string(id) + " : Passed : upload " +
                                 std::to_string(upload++) + "}";
        if (!client.Request(line, &reply, 3000)) {
            connected = false;
            continue;
        }
        Count500(reply, handed);
        if (reply == "200\r\n") {
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->uploads.push_back(line);
        }
    }
}

// Starts kStations stations per server, spread over the servers' ports.
std::vector<std::thread> StartStations(const std::vector<uint16_t>* ports, std::atomic<bool>* stop,
                                       Handed* handed) {
    std::vector<std::thread> stations;
    const int count = kStations * static_cast<int>(ports->size());
    stations.reserve(count);
    for (int i = 0; i < count; ++i) stations.emplace_back(Station, i, ports, stop, handed);
    return stations;
}

void StopStations(std::vector<std::thread>* stations, std::atomic<bool>* stop) {
    stop->store(true);
    for (std::thread& t : *stations) t.join();
}

template <typename T>
std::vector<T> Duplicates(const std::vector<T>& values) {
    std::set<T> seen;
    std::vector<T> twice;
    for (const T& v : values) {
        if (!seen.insert(v).second) twice.push_back(v);
    }
    return twice;
}

// No value handed out twice, every acknowledged upload stored, every serial
// handed out recorded.
void ExpectNothingTwiceNothingLost(const std::string& target, Handed* handed) {
    EXPECT_EQ(std::vector<std::string>{}, Duplicates(handed->serials));
    EXPECT_EQ(std::vector<std::string>{}, Duplicates(handed->macs));
    std::string error;
    std::unique_ptr<Db> db = OpenDatabase(target, &error);
    ASSERT_TRUE(db) << error;
    std::vector<RunRecord> runs;
    ASSERT_TRUE(QueryRuns(db.get(), 0, INT64_MAX, &runs, &error)) << error;
    std::set<std::string> stored;
    for (const RunRecord& run : runs) stored.insert(run.line);
    size_t missing = 0;
    for (const std::string& line : handed->uploads) missing += stored.count(line) == 0 ? 1 : 0;
    EXPECT_EQ(0u, missing) << "of " << handed->uploads.size() << " acknowledged uploads";
    std::vector<SqlRow> rows;
    ASSERT_TRUE(db->Exec("SELECT COUNT(*) FROM serials", {}, &rows, &error)) << error;
    EXPECT_GE(static_cast<size_t>(CellInt(rows[0][0])), handed->serials.size());
}

// Waits until the stations got more serials than before (up to seconds).
bool Progressed(Handed* handed, size_t before, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (handed->SerialCount() > before) return true;
        usleep(50000);
    }
    return false;
}

TEST_P(CrashTest, KilledServerNeverHandsOutTwiceNorLosesAnAcknowledgedUpload) {
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, GetParam());
    char pattern[] = "/tmp/qdts-crash-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string log = dir + "/server.log";
    std::vector<std::string> args = {"--data",          dir,        "--db",
                                     database.target(), "--listen", "127.0.0.1:0"};
    ServerProcess server;
    ASSERT_TRUE(server.Start(args, log));
    // Restarts take the same port, so that the stations find the new server.
    args[5] = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<uint16_t> ports = {server.port()};
    std::atomic<bool> stop{false};
    Handed handed;
    std::vector<std::thread> stations = StartStations(&ports, &stop, &handed);
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pause(200000, 900000);
    size_t lastCount = 0;
    for (int round = 0; round < kRounds; ++round) {
        usleep(static_cast<useconds_t>(pause(random)));
        EXPECT_EQ(SIGKILL, WTERMSIG(server.Kill(SIGKILL)));
        {
            std::lock_guard<std::mutex> lock(handed.mutex);
            EXPECT_GT(handed.serials.size(), lastCount) << "no progress in round " << round;
            lastCount = handed.serials.size();
        }
        bool restarted = false;
        for (int attempt = 0; attempt < 50 && !restarted; ++attempt) {
            restarted = server.Start(args, log);
            if (!restarted) usleep(100000);
        }
        ASSERT_TRUE(restarted) << "round " << round;
    }
    usleep(300000);
    StopStations(&stations, &stop);
    server.Kill(SIGTERM);

    ExpectNothingTwiceNothingLost(database.target(), &handed);
    std::printf("%s: %d rounds, %zu serials, %zu MACs, %zu uploads acknowledged\n",
                BackendName(GetParam()), kRounds, handed.serials.size(), handed.macs.size(),
                handed.uploads.size());
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

QDTS_ON_BOTH_BACKENDS(CrashTest);

// A PostgreSQL server of the test's own (it is restarted, which the other
// tests' server must not be), on a unix socket in a fresh directory.
class OwnPostgres {
  public:
    bool Start(std::string* why) {
        if (std::getenv("QDTS_TEST_PGHOST") == nullptr) {
            *why = "PostgreSQL not available (qdts/test_postgres.sh)";
            return false;
        }
        char pattern[] = "/tmp/qdts-ownpg-XXXXXX";
        dir_ = mkdtemp(pattern);
        if (!Script("start", "> " + dir_ + ".env")) {
            *why = "cannot start PostgreSQL in " + dir_;
            return false;
        }
        target_ = "postgresql://qdts@/postgres?host=" + PercentEncoded(dir_);
        return true;
    }
    ~OwnPostgres() {
        if (!dir_.empty()) Script("stop", "");
        if (!dir_.empty()) std::remove((dir_ + ".env").c_str());
    }
    // Like a crash of the database: every connection ends at once.
    bool Restart() { return Script("restart", ""); }
    const std::string& target() const { return target_; }

  private:
    bool Script(const std::string& action, const std::string& redirect) {
        const std::string command = std::string("bash '") + QDTS_TEST_POSTGRES_SCRIPT + "' " +
                                    action + " '" + dir_ + "' " + redirect;
        return std::system(command.c_str()) == 0;
    }
    std::string dir_;
    std::string target_;
};

// A PostgreSQL server of the test's own, and a qdts-server on it with its data
// in a fresh directory (kept, with the server's log, when the test fails).
class PostgresRestartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!pg.Start(&why)) {
            const char* require = std::getenv("QDTS_REQUIRE_POSTGRES");
            if (require == nullptr || std::string(require) != "1") GTEST_SKIP() << why;
            FAIL() << why;
        }
        char pattern[] = "/tmp/qdts-pgrestart-XXXXXX";
        dir = mkdtemp(pattern);
        ASSERT_TRUE(server.Start(
            {"--data", dir, "--db", pg.target(), "--listen", "127.0.0.1:0", "--dashboard", "off"},
            dir + "/server.log"));
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) {
            const std::string command = "rm -rf '" + dir + "'";
            EXPECT_EQ(0, std::system(command.c_str()));
        }
    }

    OwnPostgres pg;
    std::string dir;
    ServerProcess server;
};

// The database restarted under load: the server stays up, answers 500 while
// the database is away, and serves again once it is back.
TEST_F(PostgresRestartTest, ServerSurvivesAndServesAgainAfterTheDatabaseRestarts) {
    const std::vector<uint16_t> ports = {server.port()};
    std::atomic<bool> stop{false};
    Handed handed;
    std::vector<std::thread> stations = StartStations(&ports, &stop, &handed);
    constexpr int kRestarts = 3;
    for (int round = 0; round < kRestarts; ++round) {
        ASSERT_TRUE(Progressed(&handed, 0, 10));
        usleep(300000);
        ASSERT_TRUE(pg.Restart()) << "round " << round;
        EXPECT_TRUE(Progressed(&handed, handed.SerialCount(), 15))
            << "no serial handed out after restart " << round;
    }
    usleep(300000);
    StopStations(&stations, &stop);
    const int status = server.Kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGTERM)
        << "the server died with signal " << WTERMSIG(status) << "; log in " << dir;
    ExpectNothingTwiceNothingLost(pg.target(), &handed);
    std::printf(
        "PostgreSQL restarted %d times: %zu serials, %zu MACs, %zu uploads acknowledged, "
        "%d answered 500\n",
        kRestarts, handed.serials.size(), handed.macs.size(), handed.uploads.size(),
        handed.storageFailures);
}

// A server idle while its database restarted: its pooled connections are
// dead, yet the first requests after the database is back are served, not
// answered 500 (each dead connection is noticed and replaced unasked).
TEST_F(PostgresRestartTest, FirstRequestsAfterARestartWhileIdleAreServed) {
    // Several stations at once, so that the pool holds several connections.
    constexpr int kIdleStations = 4;
    std::vector<LineClient> clients(kIdleStations);
    std::string reply;
    for (LineClient& client : clients) {
        ASSERT_TRUE(client.Connect(server.port()) && client.Request(kHello, &reply, 3000));
        ASSERT_EQ("200\r\n", reply);
    }
    auto uploadAll = [&](int round) {
        std::vector<std::thread> threads;
        threads.reserve(kIdleStations);
        std::vector<std::string> replies(kIdleStations);
        for (int i = 0; i < kIdleStations; ++i) {
            threads.emplace_back([&, i] {
                clients[i].Request("qtest 0x0000000000000001 {Idle " + std::to_string(i) +
                                       " : Passed : round " + std::to_string(round) + "}",
                                   &replies[i], 5000);
            });
        }
        for (std::thread& t : threads) t.join();
        return replies;
    };
    for (const std::string& r : uploadAll(0)) ASSERT_EQ("200\r\n", r);
    ASSERT_TRUE(pg.Restart());
    for (const std::string& r : uploadAll(1)) EXPECT_EQ("200\r\n", r) << "log in " << dir;
    ASSERT_TRUE(clients[0].Request("serial", &reply, 5000));
    EXPECT_EQ(0u, reply.rfind("200 0x", 0)) << reply;
    ASSERT_TRUE(pg.Restart());
    ASSERT_TRUE(clients[1].Request("serial", &reply, 5000));
    EXPECT_EQ(0u, reply.rfind("200 0x", 0)) << reply << "; log in " << dir;
    server.Kill(SIGTERM);
}

// Two servers of one line on one database (fail-over), stations on both; one
// is killed mid-storm and its stations move to the other.
TEST(TwoServersTest, ShareOneDatabaseWithoutErrorsAndSurviveTheLossOfOne) {
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, Backend::kPostgres);
    char pattern[] = "/tmp/qdts-two-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    ServerProcess first;
    ServerProcess second;
    for (ServerProcess* server : {&first, &second}) {
        const std::string data = dir + (server == &first ? "/a" : "/b");
        ASSERT_TRUE(server->Start({"--data", data, "--db", database.target(), "--listen",
                                   "127.0.0.1:0", "--dashboard", "off"},
                                  dir + "/server.log"));
    }
    const std::vector<uint16_t> ports = {first.port(), second.port()};
    std::atomic<bool> stop{false};
    Handed handed;
    std::vector<std::thread> stations = StartStations(&ports, &stop, &handed);
    ASSERT_TRUE(Progressed(&handed, 0, 10));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(SIGKILL, WTERMSIG(second.Kill(SIGKILL)));
    const size_t atKill = handed.SerialCount();
    EXPECT_TRUE(Progressed(&handed, atKill + kStations, 10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    StopStations(&stations, &stop);
    first.Kill(SIGTERM);
    EXPECT_EQ(0, handed.storageFailures) << "requests answered 500; log in " << dir;
    ExpectNothingTwiceNothingLost(database.target(), &handed);
    std::printf(
        "two servers, one killed: %zu serials, %zu MACs, %zu uploads acknowledged, "
        "%d answered 500\n",
        handed.serials.size(), handed.macs.size(), handed.uploads.size(), handed.storageFailures);
    if (!HasFailure()) {
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
    }
}

}  // namespace
}  // namespace qdts
