// Backup and restore end to end, with the real programs: values handed out
// after a backup are never handed out again once it is put back, and
// qdts-admin's restore and move-to refuse to run beside a server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "qdts/copy.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"

namespace qdts {
namespace {

constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4";

// Runs qdts-admin; its exit status and what it printed (both streams).
int Admin(const std::vector<std::string>& args, std::string* output) {
    std::string command = QDTS_ADMIN_PROGRAM;
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    output->clear();
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks for count serials and as many MACs on one connection; every value
// answered, "serial 0x..." / "mac 0x...". A station under a server that may be
// killed (untilFailure) stops at the first request not answered.
std::vector<std::string> Take(uint16_t port, int count, bool untilFailure = false) {
    LineClient client;
    std::string reply;
    std::vector<std::string> values;
    if (!client.Connect(port) || !client.Request(kHello, &reply) || reply != "200\r\n") {
        if (!untilFailure) ADD_FAILURE() << "no admission: " << reply;
        return values;
    }
    for (int i = 0; i < count; ++i) {
        for (const char* what : {"serial", "mac"}) {
            const bool answered = client.Request(what, &reply) && reply.rfind("200 0x", 0) == 0;
            if (!answered && untilFailure) return values;
            EXPECT_TRUE(answered) << what << ": " << reply;
            if (answered)
                values.push_back(std::string(what) + " " + reply.substr(4, reply.size() - 6));
        }
    }
    return values;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qdts-restore-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

enum class Method {
    kAdminRestore,  // qdts-admin restore (SQLite) / pg_restore-like copy + qdts-admin restore
    kCopyInPlace,   // the file put in place by hand (SQLite); the server's start alone
};

struct RestoreCase {
    Backend backend;
    Method method;
};

class RestoreTest : public ::testing::TestWithParam<RestoreCase> {};

// Back up after 3 serials, hand out two more, SIGKILL, restore the copy: the
// server goes on after the values the marks reserved ahead, never with the 4th
// again. A clean stop then skips nothing.
TEST_P(RestoreTest, NoValueHandedOutBeforeTheFailureIsHandedOutAgain) {
    const RestoreCase c = GetParam();
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, c.backend);
    TempDir dir;
    const std::string log = dir.path() + "/server.log";
    const bool sqlite = c.backend == Backend::kSqlite;
    std::vector<std::string> args = {"--data", dir.path(),        "--listen",    "127.0.0.1:0",
                                     "--db",   database.target(), "--dashboard", "off"};
    ServerProcess server;
    ASSERT_TRUE(server.Start(args, log));
    std::vector<std::string> handed = Take(server.port(), 3);

    std::string output;
    const std::string backup = dir.path() + "/backup.sqlite";
    TestDatabase copy;  // PostgreSQL: the database the backup is restored into
    if (sqlite) {
        // Taken while the server runs.
        ASSERT_EQ(
            0, Admin({"--data", dir.path(), "--db", database.target(), "backup", backup}, &output))
            << output;
    } else {
        // As pg_dump and pg_restore do: a consistent copy into a new database.
        QDTS_CREATE_OR_SKIP(copy, Backend::kPostgres);
        std::string error;
        std::unique_ptr<Db> from = OpenDatabase(database.target(), &error);
        std::unique_ptr<Db> to = OpenDatabase(copy.target(), &error);
        ASSERT_TRUE(from && to && CopyDatabase(from.get(), to.get(), &error)) << error;
    }
    for (const std::string& v : Take(server.port(), 2)) handed.push_back(v);
    EXPECT_EQ(SIGKILL, WTERMSIG(server.Kill(SIGKILL)));

    if (!sqlite) {
        args[5] = copy.target();
        ASSERT_EQ(0, Admin({"--data", dir.path(), "--db", copy.target(), "restore"}, &output))
            << output;
        EXPECT_NE(std::string::npos, output.find("2 value blocks moved")) << output;
    } else if (c.method == Method::kAdminRestore) {
        ASSERT_EQ(
            0, Admin({"--data", dir.path(), "--db", database.target(), "restore", backup}, &output))
            << output;
        EXPECT_NE(std::string::npos, output.find("2 value blocks moved")) << output;
        // The replaced database keeps its log beside it; none is left beside the restored one.
        EXPECT_NE(std::string::npos, output.find(".replaced-")) << output;
        EXPECT_NE(0, access((database.target() + "-wal").c_str(), F_OK));
    } else {
        const std::string command = "cp '" + backup + "' '" + database.target() + "' && rm -f '" +
                                    database.target() + "-wal' '" + database.target() + "-shm'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    ASSERT_TRUE(server.Start(args, log));
    std::vector<std::string> after = Take(server.port(), 2);
    server.Kill(SIGTERM);
    ASSERT_TRUE(server.Start(args, log));
    for (const std::string& v : Take(server.port(), 1)) after.push_back(v);
    server.Kill(SIGTERM);

    std::set<std::string> seen;
    for (const std::string& v : handed) EXPECT_TRUE(seen.insert(v).second) << v;
    for (const std::string& v : after) EXPECT_TRUE(seen.insert(v).second) << "again: " << v;
    ASSERT_EQ(6u, after.size());
    // The first serial reserved 450010002-450010065 in the marks: 450010066.
    EXPECT_EQ("serial 0x1AD29BD2", after[0]);
    EXPECT_EQ("serial 0x1AD29BD4", after[4]);  // after the clean stop, the next one
    std::printf("%s: %zu values before the failure, %zu after the restore, %zu twice\n",
                BackendName(c.backend), handed.size(), after.size(),
                handed.size() + after.size() - seen.size());
}

// While a server runs on a data directory, restore, move-to and give-block refuse (and
// name it), and so does a second server; once it is gone, even by SIGKILL,
// they run.
TEST(DataLockTest, RestoreAndMoveToWaitForTheServerToStop) {
    TempDir dir;
    const std::string log = dir.path() + "/server.log";
    const std::vector<std::string> args = {"--data",      dir.path(),    "--listen",
                                           "127.0.0.1:0", "--dashboard", "off"};
    ServerProcess server;
    ASSERT_TRUE(server.Start(args, log));
    Take(server.port(), 1);
    std::string output;
    const std::string backup = dir.path() + "/backup.sqlite";
    ASSERT_EQ(0, Admin({"--data", dir.path(), "backup", backup}, &output)) << output;
    const std::string target = "postgresql://nobody@/qdts_never?host=/nonexistent";
    const std::vector<std::vector<std::string>> refused = {
        {"--data", dir.path(), "restore", backup},
        {"--data", dir.path(), "move-to", target},
        {"--data", dir.path(), "give-block", "serial", "450010002", "line-B"},
    };
    for (const std::vector<std::string>& command : refused) {
        EXPECT_EQ(1, Admin(command, &output)) << command[2];
        EXPECT_NE(std::string::npos, output.find("in use by qdts-server pid")) << output;
        EXPECT_NE(std::string::npos, output.find("stop the server first")) << output;
    }
    ServerProcess second;
    EXPECT_FALSE(second.Start(args, log));
    second.Kill(SIGKILL);
    // Reading goes on beside the server.
    EXPECT_EQ(0, Admin({"--data", dir.path(), "unreported"}, &output)) << output;

    EXPECT_EQ(SIGKILL, WTERMSIG(server.Kill(SIGKILL)));
    EXPECT_EQ(0, Admin(refused[0], &output)) << output;
    // Past the lock, move-to fails only for its unreachable target.
    EXPECT_EQ(1, Admin(refused[1], &output));
    EXPECT_EQ(std::string::npos, output.find("in use")) << output;
    EXPECT_EQ(0, Admin(refused[2], &output)) << output;
    EXPECT_NE(std::string::npos, output.find("line line-B's now (it was the unnamed line's)"))
        << output;
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, logged.find("is in use by qdts-server pid")) << logged;
}

// A restore that cannot be sound leaves the database as it was.
TEST(RestoreRefusalTest, RefusedRestoresLeaveTheDatabaseAlone) {
    TempDir dir;
    const std::string database = dir.path() + "/qdts.sqlite";
    std::string error;
    {
        std::unique_ptr<Store> store = Store::Open(database, &error);
        ASSERT_TRUE(store && store->Migrate(&error) && store->SyncRanges(DefaultConfig(), &error))
            << error;
    }
    std::string output;
    const std::string backup = dir.path() + "/backup.sqlite";
    ASSERT_EQ(0, Admin({"--data", dir.path(), "backup", backup}, &output)) << output;
    // A second backup to the same name would overwrite the first.
    EXPECT_EQ(1, Admin({"--data", dir.path(), "backup", backup}, &output));
    EXPECT_NE(std::string::npos, output.find("exists already")) << output;
    // No marks: the values handed out after the backup are not known.
    EXPECT_EQ(1, Admin({"--data", dir.path(), "restore", backup}, &output));
    EXPECT_NE(std::string::npos, output.find("--without-marks")) << output;
    {
        std::ofstream marks(dir.path() + "/qdts.highwater");
        marks << "serial 450010002 460010000 450010100\n";
    }
    const std::string notQdts = dir.path() + "/other.sqlite";
    const std::string garbage = dir.path() + "/garbage.sqlite";
    {
        std::unique_ptr<Db> other = OpenDatabase(notQdts, &error);
        ASSERT_TRUE(other && other->Exec("CREATE TABLE t (x)", {}, &error)) << error;
    }
    {
        std::ofstream out(garbage);
        out << std::string(8192, 'x');
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {notQdts, "not a qdts-server database"},
        {garbage, "not a database"},
        {dir.path() + "/missing.sqlite", "unable to open"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(1, Admin({"--data", dir.path(), "restore", b.first}, &output)) << b.first;
        EXPECT_NE(std::string::npos, output.find(b.second)) << output;
    }
    std::unique_ptr<Db> db = OpenDatabase(database, &error);
    std::vector<SqlRow> rows;
    ASSERT_TRUE(db && db->Exec("SELECT next_value FROM value_blocks WHERE kind = 'serial'", {},
                               &rows, &error))
        << error;
    EXPECT_EQ(450010002, CellInt(rows.at(0)[0]));
    // Given the marks, the restored blocks go on after them.
    db.reset();
    ASSERT_EQ(0, Admin({"--data", dir.path(), "restore", backup}, &output)) << output;
    db = OpenDatabase(database, &error);
    rows.clear();
    ASSERT_TRUE(db && db->Exec("SELECT next_value FROM value_blocks WHERE kind = 'serial'", {},
                               &rows, &error))
        << error;
    EXPECT_EQ(450010101, CellInt(rows.at(0)[0]));
}

// A backup taken while four stations take values: once it is put back, none of
// the values they were handed before the failure comes again.
TEST_P(RestoreTest, BackupTakenUnderLoadNeverRepeatsAValue) {
    const RestoreCase c = GetParam();
    if (c.method != Method::kAdminRestore) GTEST_SKIP() << "one restore method is enough here";
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, c.backend);
    TestDatabase copy;
    if (c.backend == Backend::kPostgres) QDTS_CREATE_OR_SKIP(copy, Backend::kPostgres);
    TempDir dir;
    const std::string log = dir.path() + "/server.log";
    std::vector<std::string> args = {"--data", dir.path(),        "--listen",    "127.0.0.1:0",
                                     "--db",   database.target(), "--dashboard", "off"};
    ServerProcess server;
    ASSERT_TRUE(server.Start(args, log));
    std::mutex mutex;
    std::vector<std::string> handed;
    std::atomic<bool> stop{false};
    const uint16_t port = server.port();
    std::vector<std::thread> stations;
    stations.reserve(4);
    for (int i = 0; i < 4; ++i) {
        stations.emplace_back([&] {
            while (!stop.load()) {
                const std::vector<std::string> values = Take(port, 5, true);
                std::lock_guard<std::mutex> lock(mutex);
                handed.insert(handed.end(), values.begin(), values.end());
            }
        });
    }
    usleep(300000);
    std::string output;
    const std::string backup = dir.path() + "/backup.sqlite";
    if (c.backend == Backend::kSqlite) {
        EXPECT_EQ(
            0, Admin({"--data", dir.path(), "--db", database.target(), "backup", backup}, &output))
            << output;
    } else {
        std::string error;
        std::unique_ptr<Db> from = OpenDatabase(database.target(), &error);
        std::unique_ptr<Db> to = OpenDatabase(copy.target(), &error);
        EXPECT_TRUE(from && to && CopyDatabase(from.get(), to.get(), &error)) << error;
    }
    usleep(300000);
    EXPECT_EQ(SIGKILL, WTERMSIG(server.Kill(SIGKILL)));
    stop.store(true);
    for (std::thread& t : stations) t.join();
    if (c.backend == Backend::kSqlite) {
        ASSERT_EQ(
            0, Admin({"--data", dir.path(), "--db", database.target(), "restore", backup}, &output))
            << output;
    } else {
        args[5] = copy.target();
        ASSERT_EQ(0, Admin({"--data", dir.path(), "--db", copy.target(), "restore"}, &output))
            << output;
    }
    ASSERT_TRUE(server.Start(args, log));
    const std::vector<std::string> after = Take(server.port(), 20);
    server.Kill(SIGTERM);
    std::set<std::string> seen(handed.begin(), handed.end());
    EXPECT_EQ(handed.size(), seen.size());
    size_t twice = 0;
    for (const std::string& v : after) twice += seen.insert(v).second ? 0 : 1;
    EXPECT_EQ(0u, twice);
    EXPECT_EQ(40u, after.size());
    std::printf("%s under load: %zu values before the failure, %zu after the restore, %zu twice\n",
                BackendName(c.backend), handed.size(), after.size(), twice);
}

INSTANTIATE_TEST_SUITE_P(Restores, RestoreTest,
                         ::testing::Values(RestoreCase{Backend::kSqlite, Method::kAdminRestore},
                                           RestoreCase{Backend::kSqlite, Method::kCopyInPlace},
                                           RestoreCase{Backend::kPostgres, Method::kAdminRestore}),
                         [](const ::testing::TestParamInfo<RestoreCase>& info) {
                             return std::string(BackendName(info.param.backend)) +
                                    (info.param.method == Method::kAdminRestore ? "AdminRestore"
                                                                                : "CopyInPlace");
                         });

}  // namespace
}  // namespace qdts
