// Test databases for the server's tests: a fresh SQLite file, or a fresh
// database on the throwaway PostgreSQL server that qdts/test_postgres.sh starts
// (QDTS_TEST_PGHOST: its socket directory, QDTS_TEST_PGUSER: its user). Without
// that server the PostgreSQL cases are skipped, unless QDTS_REQUIRE_POSTGRES=1
// (CI), where they fail.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "qdts/store.h"

namespace qdts {

// Gives each test a fresh database, either a SQLite file in a new temporary directory or a
// PostgreSQL database created over an admin connection to the server's "postgres" database, and
// removes it when the TestDatabase is destroyed. BackendTest is run once per Backend value. SetUp
// creates the database, skipping or failing as QDTS_CREATE_OR_SKIP decides, then OpenStore opens,
// migrates and syncs the store before it builds the pool, so a pool always starts on a migrated
// schema with synced blocks. QDTS_ON_BOTH_BACKENDS instantiates a suite for both values and names
// the cases after BackendName.
enum class Backend { kSqlite, kPostgres };

inline const char* BackendName(Backend backend) {
    return backend == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

// Keeps letters, digits, '-', '_' and '.' and writes every other byte as '%' plus two uppercase
// hex digits, high nibble first, so the user and the socket directory fit in a connection URI; a
// space, 0x20, becomes "%20".
inline std::string PercentEncoded(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.') {
            out += c;
        } else {
            out += '%';
            out += kDigits[u >> 4];
            out += kDigits[u & 0xF];
        }
    }
    return out;
}

// A fresh, empty database of one kind, dropped (PostgreSQL) when the object goes.
class TestDatabase {
  public:
    // False with *why when the backend is not available.
    bool Create(Backend backend, std::string* why) {
        // The process id keeps names apart between test processes running at once, and the atomic
        // counter keeps them apart between databases of one process, threads included.
        static std::atomic<int> counter{0};
        const std::string name =
            "qdts_test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
        if (backend == Backend::kSqlite) {
            // mkdtemp fills in the X's in place, so the pattern has to be a writable array; dir
            // points into it and is copied to dir_ right away.
            char pattern[] = "/tmp/qdts-test-XXXXXX";
            const char* dir = mkdtemp(pattern);
            if (dir == nullptr) {
                *why = "mkdtemp failed";
                return false;
            }
            dir_ = dir;
            target_ = dir_ + "/" + name + ".sqlite";
            return true;
        }
        const char* host = std::getenv("QDTS_TEST_PGHOST");
        const char* user = std::getenv("QDTS_TEST_PGUSER");
        // An unset variable or an empty host counts as no server.
        if (host == nullptr || user == nullptr || *host == '\0') {
            *why =
                "PostgreSQL not available: start one with "
                "'eval \"$(bash qdts/test_postgres.sh start DIR)\"' (CI does)";
            return false;
        }
        // The authority holds no host, and the socket directory goes in the host parameter, so
        // libpq connects through the Unix socket. base_ and query_ are kept so that Admin can
        // reach the "postgres" database.
        base_ = std::string("postgresql://") + PercentEncoded(user) + "@/";
        query_ = "?host=" + PercentEncoded(host);
        if (!Admin("CREATE DATABASE " + name, why)) return false;
        // name_ is set only once CREATE has succeeded, so the destructor drops only a database
        // that exists.
        name_ = name;
        target_ = base_ + name + query_;
        return true;
    }

    ~TestDatabase() {
        std::string ignored;
        // WITH (FORCE) ends the sessions still connected, such as stores a test leaves open, so
        // the drop does not fail on them; any error is ignored.
        if (!name_.empty()) Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", &ignored);
        if (!dir_.empty()) {
            const std::string command = "rm -rf '" + dir_ + "'";
            if (std::system(command.c_str()) != 0) {
            }
        }
    }

    const std::string& target() const { return target_; }
    const std::string& dir() const { return dir_; }

  private:
    // Opens a new connection for each command and closes it again; only PGRES_COMMAND_OK counts as
    // success, and otherwise *why gets the server's message.
    bool Admin(const std::string& sql, std::string* why) {
        PGconn* conn = PQconnectdb((base_ + "postgres" + query_).c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            *why = std::string("PostgreSQL: ") + PQerrorMessage(conn);
            PQfinish(conn);
            return false;
        }
        PGresult* result = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) *why = std::string("PostgreSQL: ") + PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        return ok;
    }

    std::string target_;
    std::string dir_;
    std::string name_;
    std::string base_;
    std::string query_;
};

// Creates the database or skips the test (fails it where PostgreSQL is required).
#define QDTS_CREATE_OR_SKIP(database, backend)                           \
    do {                                                                 \
        std::string why_;                                                \
        if (!(database).Create((backend), &why_)) {                      \
            const char* require_ = std::getenv("QDTS_REQUIRE_POSTGRES"); \
            if ((backend) == Backend::kPostgres &&                       \
                (require_ == nullptr || std::string(require_) != "1")) { \
                GTEST_SKIP() << why_;                                    \
            }                                                            \
            FAIL() << why_;                                              \
        }                                                                \
    } while (0)

// A test fixture run once per backend: a migrated, configured store.
class BackendTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // A skip or failure here ends SetUp, so the test body does not run.
        QDTS_CREATE_OR_SKIP(database, GetParam());
        // An ASSERT inside OpenStore returns only from OpenStore, so this check is what stops
        // SetUp.
        ASSERT_NO_FATAL_FAILURE(OpenStore(DefaultConfig()));
    }

    // (Re)opens the store with the given settings, as a server start does.
    void OpenStore(const ServerConfig& settings) {
        config = settings;
        std::string error;
        // Assigning a new store destroys the one opened before, as a server stopping would.
        store = Store::Open(database.target(), &error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Migrate(&error)) << error;
        ASSERT_TRUE(store->SyncRanges(config, &error)) << error;
        // The pool is created only after the migration and sync, and serves config's line.
        pool.reset(new StorePool(database.target(), config.line));
    }

    TestDatabase database;
    ServerConfig config;
    std::unique_ptr<Store> store;
    std::unique_ptr<StorePool> pool;
};

// Gives the cases suffixes such as "/SQLite" instead of the parameter's index.
inline std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
    return BackendName(info.param);
}

#define QDTS_ON_BOTH_BACKENDS(suite)                                                  \
    INSTANTIATE_TEST_SUITE_P(Backends, suite,                                         \
                             ::testing::Values(Backend::kSqlite, Backend::kPostgres), \
                             BackendParamName)

}  // namespace qdts
