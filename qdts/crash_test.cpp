// Crash test: 16 stations request serials and MACs and upload while the
// server is killed with SIGKILL at random moments and restarted. Afterwards no
// value was handed out twice and every upload answered 200 is stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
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
};

// One station: reconnects after every failure and carries on until stop.
void Station(int id, std::atomic<uint16_t>* port, std::atomic<bool>* stop, Handed* handed) {
    LineClient client;
    bool connected = false;
    int upload = 0;
    while (!stop->load()) {
        std::string reply;
        if (!connected) {
            connected = client.Connect(port->load()) && client.Request(kHello, &reply, 3000) &&
                        reply == "200\r\n";
            if (!connected) usleep(20000);
            continue;
        }
        std::string serial;
        if (!client.Request("serial", &reply, 3000)) {
            connected = false;
            continue;
        }
        if (reply.rfind("200 0x", 0) == 0) {
            serial = reply.substr(6, 8);
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->serials.push_back(reply);
        }
        if (!client.Request("mac", &reply, 3000)) {
            connected = false;
            continue;
        }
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
        if (reply == "200\r\n") {
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->uploads.push_back(line);
        }
    }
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
    std::atomic<uint16_t> port{server.port()};
    std::atomic<bool> stop{false};
    Handed handed;
    std::vector<std::thread> stations;
    for (int i = 0; i < kStations; ++i) {
        stations.emplace_back(Station, i, &port, &stop, &handed);
    }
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
    stop.store(true);
    for (std::thread& t : stations) t.join();
    server.Kill(SIGTERM);

    EXPECT_EQ(std::vector<std::string>{}, Duplicates(handed.serials));
    EXPECT_EQ(std::vector<std::string>{}, Duplicates(handed.macs));
    std::string error;
    std::unique_ptr<Db> db = OpenDatabase(database.target(), &error);
    ASSERT_TRUE(db) << error;
    std::vector<RunRecord> runs;
    ASSERT_TRUE(QueryRuns(db.get(), 0, INT64_MAX, &runs, &error)) << error;
    std::set<std::string> stored;
    for (const RunRecord& run : runs) stored.insert(run.line);
    size_t missing = 0;
    for (const std::string& line : handed.uploads) missing += stored.count(line) == 0 ? 1 : 0;
    EXPECT_EQ(0u, missing) << "of " << handed.uploads.size() << " acknowledged uploads";
    // Every serial handed out is recorded as allocated.
    std::vector<SqlRow> rows;
    ASSERT_TRUE(db->Exec("SELECT COUNT(*) FROM serials", {}, &rows, &error)) << error;
    EXPECT_GE(static_cast<size_t>(CellInt(rows[0][0])), handed.serials.size());
    std::printf("%s: %d rounds, %zu serials, %zu MACs, %zu uploads acknowledged\n",
                BackendName(GetParam()), kRounds, handed.serials.size(), handed.macs.size(),
                handed.uploads.size());
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

QDTS_ON_BOTH_BACKENDS(CrashTest);

}  // namespace
}  // namespace qdts
