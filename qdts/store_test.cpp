// The stores' write path: a request that fails inside a batch of writes is
// undone alone; the others of the batch are committed.
#include "qdts/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "qdts/queries.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

class StorePoolTest : public BackendTest {};

TEST_P(StorePoolTest, FailedRequestIsUndoneAloneAndTheOthersAreCommitted) {
    const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890};
    std::string error;
    // The first request holds the writer, so that the next ones wait together.
    std::thread first([&] {
        std::string e;
        EXPECT_TRUE(pool->Write(
            [](Store*, std::string*) {
                usleep(300000);
                return true;
            },
            true, &e));
    });
    usleep(50000);
    bool failedResult = true;
    std::string failedError;
    std::thread failing([&] {
        failedResult = pool->Write(
            [&](Store* s, std::string* e) {
                Upload upload;
                upload.verb = "qtest";
                upload.serial = 7;
                upload.items = {"a : Passed : b"};
                if (!s->SaveUpload(station, upload, "qtest 0x7 {a : Passed : b}", 1, {}, e)) {
                    return false;
                }
                *e = "refused after writing";
                return false;
            },
            true, &failedError);
    });
    uint64_t serial = 0;
    bool good = false;
    std::thread succeeding([&] {
        std::string e;
        good = pool->Write(
            [&](Store* s, std::string* je) {
                return s->AllocateSerial(station, 1, &serial, je) == AllocateStatus::kOk;
            },
            true, &e);
    });
    first.join();
    failing.join();
    succeeding.join();
    EXPECT_FALSE(failedResult);
    EXPECT_EQ("refused after writing", failedError);
    EXPECT_TRUE(good);
    EXPECT_EQ(450010002u, serial);
    UnitHistory unit;
    ASSERT_TRUE(QueryUnit(store->db(), 7, &unit, &error)) << error;
    EXPECT_TRUE(unit.runs.empty());
    ASSERT_TRUE(QueryUnit(store->db(), 450010002, &unit, &error)) << error;
    EXPECT_TRUE(unit.allocation);
}

TEST_P(StorePoolTest, NestedTransactionRollsBackOnlyItsOwnChanges) {
    Db* db = store->db();
    std::string error;
    Transaction outer(db);
    ASSERT_TRUE(outer.BeginWrite(&error)) << error;
    ASSERT_TRUE(db->Exec("INSERT INTO schema_version (version) VALUES (100)", {}, &error));
    {
        Transaction inner(db);
        ASSERT_TRUE(inner.BeginWrite(&error)) << error;
        ASSERT_TRUE(db->Exec("INSERT INTO schema_version (version) VALUES (101)", {}, &error));
    }  // not committed: undone
    {
        Transaction inner(db);
        ASSERT_TRUE(inner.BeginWrite(&error)) << error;
        ASSERT_TRUE(db->Exec("INSERT INTO schema_version (version) VALUES (102)", {}, &error));
        ASSERT_TRUE(inner.Commit(&error)) << error;
    }
    ASSERT_TRUE(outer.Commit(&error)) << error;
    EXPECT_FALSE(db->InTransaction());
    std::vector<SqlRow> rows;
    ASSERT_TRUE(db->Exec("SELECT version FROM schema_version WHERE version >= 100 ORDER BY version",
                         {}, &rows, &error));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(100, CellInt(rows[0][0]));
    EXPECT_EQ(102, CellInt(rows[1][0]));
}

// A job that ends the batch's transaction itself: its request and the rest of
// the batch fail (nothing of them is committed), and the next write is served
// on a fresh connection.
TEST_P(StorePoolTest, BatchThatEndsEarlyFailsItsRequestsAndTheNextWriteIsServed) {
    const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890};
    std::string error;
    EXPECT_FALSE(pool->Write(
        [&](Store* s, std::string* e) {
            uint64_t serial = 0;
            return s->AllocateSerial(station, 1, &serial, e) == AllocateStatus::kOk &&
                   s->db()->Exec("ROLLBACK", {}, e);
        },
        true, &error));
    EXPECT_FALSE(error.empty());
    uint64_t serial = 0;
    EXPECT_TRUE(pool->Write(
        [&](Store* s, std::string* e) {
            return s->AllocateSerial(station, 1, &serial, e) == AllocateStatus::kOk;
        },
        true, &error))
        << error;
    EXPECT_EQ(450010002u, serial);  // the rolled-back one was never handed out
}

// Many stations asking at once (on PostgreSQL in shared round trips): every
// free value of the block exactly once, values taken already skipped, the
// rest told "none left", none failed.
TEST_P(StorePoolTest, ConcurrentAllocationsTakeEachFreeValueOnceThenRunOut) {
    ServerConfig settings = DefaultConfig();
    settings.serials = {{100, 119}};
    ASSERT_NO_FATAL_FAILURE(OpenStore(settings));
    std::string error;
    // Taken by a block no longer configured, after the start.
    for (int64_t taken : {103, 104, 110}) {
        ASSERT_TRUE(
            store->db()->Exec("INSERT INTO serials (serial, state, allocated_ms,"
                              " station_address, program, version, jig_code)"
                              " VALUES (?, 'allocated', 1, 'x', 'x', 'x', 0)",
                              {SqlValue::Int(taken)}, &error))
            << error;
    }
    constexpr int kStations = 24;
    std::vector<Allocation> requests(kStations);
    std::vector<std::thread> threads;
    for (Allocation& r : requests) {
        r.station = {"10.0.0.1", "QDTestK5", "0.65", 5890};
        threads.emplace_back([this, &r] { pool->Allocate(&r); });
    }
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> values;
    int exhausted = 0;
    for (const Allocation& r : requests) {
        EXPECT_NE(AllocateStatus::kFailed, r.status) << r.error;
        if (r.status == AllocateStatus::kOk) values.insert(r.value);
        if (r.status == AllocateStatus::kExhausted) ++exhausted;
    }
    std::set<uint64_t> expected;
    for (uint64_t v = 100; v <= 119; ++v) {
        if (v != 103 && v != 104 && v != 110) expected.insert(v);
    }
    EXPECT_EQ(expected, values);
    EXPECT_EQ(kStations - 17, exhausted);
    // A MAC tied to a serial records the tie.
    Allocation mac;
    mac.serial = false;
    mac.tie = 105;
    pool->Allocate(&mac);
    ASSERT_EQ(AllocateStatus::kOk, mac.status) << mac.error;
    std::vector<SqlRow> rows;
    ASSERT_TRUE(store->db()->Exec("SELECT serial FROM macs WHERE mac = ?",
                                  {SqlValue::Int(static_cast<int64_t>(mac.value))}, &rows, &error))
        << error;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("105", CellText(rows[0][0]));
}

QDTS_ON_BOTH_BACKENDS(StorePoolTest);

class ValueBlocksTest : public BackendTest {
  protected:
    uint64_t NextSerial(Store* s) {
        uint64_t serial = 0;
        std::string error;
        const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890};
        EXPECT_EQ(AllocateStatus::kOk, s->AllocateSerial(station, 1, &serial, &error)) << error;
        return serial;
    }
};

// A database written before blocks belonged to lines keeps its blocks (now
// the unnamed line's) and goes on after the values handed out.
TEST_P(ValueBlocksTest, StoredBlocksOfAnOlderDatabaseStayInUse) {
    TestDatabase old;
    QDTS_CREATE_OR_SKIP(old, GetParam());
    std::string error;
    std::unique_ptr<Db> db = OpenDatabase(old.target(), &error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(MigrateSchemaTo(db.get(), 2, &error)) << error;
    ASSERT_TRUE(
        db->Exec("INSERT INTO value_blocks (kind, first_value, last_value, next_value,"
                 " active) VALUES ('serial', 450010002, 460010000, 450010010, 1)",
                 {}, &error))
        << error;
    db.reset();
    std::unique_ptr<Store> migrated = Store::Open(old.target(), &error);
    ASSERT_TRUE(migrated && migrated->Migrate(&error)) << error;
    ASSERT_TRUE(migrated->SyncRanges(DefaultConfig(), &error)) << error;
    EXPECT_EQ(450010010u, NextSerial(migrated.get()));
}

// Lines on one database: each hands out its own blocks only; a line whose
// settings reach into another line's block is refused, naming both.
TEST_P(ValueBlocksTest, LinesKeepTheirOwnBlocksAndNeverTakeOverAnother) {
    ServerConfig a = DefaultConfig();
    a.line = "A";
    a.serials = {{1000, 99999}};
    ServerConfig b = DefaultConfig();
    b.line = "B";
    b.serials = {{200000, 299999}};
    b.macs = {{0x5A1D50000000ULL, 0x5A1D5FFFFFFFULL}};
    TestDatabase fresh;
    QDTS_CREATE_OR_SKIP(fresh, GetParam());
    std::string error;
    std::unique_ptr<Store> lineA = Store::Open(fresh.target(), &error);
    ASSERT_TRUE(lineA && lineA->Migrate(&error)) << error;
    std::unique_ptr<Store> lineB = Store::Open(fresh.target(), &error);
    ASSERT_TRUE(lineB) << error;
    ASSERT_TRUE(lineA->SyncRanges(a, &error)) << error;
    EXPECT_FALSE(lineB->SyncRanges(DefaultConfig(), &error));  // the unnamed line: A's MACs
    EXPECT_NE(std::string::npos, error.find("line \"A\"")) << error;
    ASSERT_TRUE(lineB->SyncRanges(b, &error)) << error;
    EXPECT_EQ(1000u, NextSerial(lineA.get()));
    EXPECT_EQ(200000u, NextSerial(lineB.get()));
    EXPECT_EQ(1001u, NextSerial(lineA.get()));

    ServerConfig grab = b;
    grab.serials = {{250000, 299999}, {90000, 100000}};
    std::unique_ptr<Store> other = Store::Open(fresh.target(), &error);
    EXPECT_FALSE(other->SyncRanges(grab, &error));
    EXPECT_NE(std::string::npos, error.find("overlap the block 1000-99999 of line \"A\"")) << error;
    EXPECT_EQ(1002u, NextSerial(lineA.get()));
}

// PostgreSQL: a second server of a running line must have the line's blocks;
// once the first has stopped, new settings may change them.
TEST_P(ValueBlocksTest, ASecondServerOfARunningLineMustHaveItsBlocks) {
    if (GetParam() == Backend::kSqlite) GTEST_SKIP() << "one server per SQLite file";
    ServerConfig changed = DefaultConfig();
    changed.serials = {{450020000, 450029999}};
    std::string error;
    std::unique_ptr<Store> second = Store::Open(database.target(), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_TRUE(second->SyncRanges(DefaultConfig(), &error)) << error;
    EXPECT_FALSE(second->SyncRanges(changed, &error));
    EXPECT_NE(std::string::npos, error.find("another server of the unnamed line is running"))
        << error;
    store.reset();  // the first server stops
    second = Store::Open(database.target(), &error);
    ASSERT_TRUE(second->SyncRanges(changed, &error)) << error;
    EXPECT_EQ(450020000u, NextSerial(second.get()));
}

// A block handed to another line: that line's settings may then name it and
// it goes on after the values handed out; the giving line's may not. Refused:
// no such block, the line's own, and (PostgreSQL) a running server of either line.
TEST_P(ValueBlocksTest, ABlockHandedToAnotherLineGoesOnThere) {
    ServerConfig a = DefaultConfig();
    a.line = "A";
    a.serials = {{1000, 1999}};
    ServerConfig b = DefaultConfig();
    b.line = "B";
    b.serials = {{1000, 1999}};
    b.macs = {{0x5A1D50000000ULL, 0x5A1D5FFFFFFFULL}};
    TestDatabase fresh;
    QDTS_CREATE_OR_SKIP(fresh, GetParam());
    std::string error;
    std::unique_ptr<Store> lineA = Store::Open(fresh.target(), &error);
    ASSERT_TRUE(lineA && lineA->Migrate(&error) && lineA->SyncRanges(a, &error)) << error;
    EXPECT_EQ(1000u, NextSerial(lineA.get()));
    EXPECT_EQ(1001u, NextSerial(lineA.get()));
    std::unique_ptr<Store> admin = Store::Open(fresh.target(), &error);
    ASSERT_TRUE(admin) << error;
    std::string from;
    const bool postgres = GetParam() == Backend::kPostgres;
    if (postgres) {
        EXPECT_FALSE(GiveBlock(admin->db(), true, 1000, "B", &from, &error));
        EXPECT_NE(std::string::npos, error.find("a server of line \"A\" is running")) << error;
    }
    lineA.reset();  // line A's server stops
    struct Refused {
        bool serial;
        uint64_t first;
        const char* line;
        const char* error;
    };
    const Refused refused[] = {
        {true, 1001, "B", "no serial block starts at 1001"},
        {false, 0x5A1D50000000ULL, "B", "no MAC block starts at 5A1D50000000"},
        {true, 1000, "A", "the serial block 1000-1999 is line \"A\"'s already"},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(GiveBlock(admin->db(), r.serial, r.first, r.line, &from, &error));
        EXPECT_EQ(r.error, error);
    }
    std::unique_ptr<Store> lineB = Store::Open(fresh.target(), &error);
    EXPECT_FALSE(lineB->SyncRanges(b, &error));  // A's block still
    lineB.reset();                               // that server does not start
    ASSERT_TRUE(GiveBlock(admin->db(), true, 1000, "B", &from, &error)) << error;
    EXPECT_EQ("A", from);
    lineB = Store::Open(fresh.target(), &error);
    ASSERT_TRUE(lineB->SyncRanges(b, &error)) << error;
    EXPECT_EQ(1002u, NextSerial(lineB.get()));
    if (postgres) {
        EXPECT_FALSE(GiveBlock(admin->db(), true, 1000, "A", &from, &error));
        EXPECT_NE(std::string::npos, error.find("a server of line \"B\" is running")) << error;
    }
    lineA = Store::Open(fresh.target(), &error);
    EXPECT_FALSE(lineA->SyncRanges(a, &error));
    EXPECT_NE(std::string::npos, error.find("overlap the block 1000-1999 of line \"B\"")) << error;
}

QDTS_ON_BOTH_BACKENDS(ValueBlocksTest);

}  // namespace
}  // namespace qdts
