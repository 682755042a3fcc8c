// The stores' write path: a request that fails inside a batch of writes is
// undone alone; the others of the batch are committed.
#include "qdts/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "qdts/metrics.h"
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

// A writer's connection keeps its statements prepared: a statement whose
// preparing was cut short by an earlier failure in the same round trip, or
// prepared in a transaction that was rolled back, still runs afterwards.
TEST_P(StorePoolTest, PreparedStatementsRunAfterFailedRoundTripsAndRollbacks) {
    Db* db = store->db();
    db->PrepareStatements();
    std::string error;
    ASSERT_TRUE(db->Exec("CREATE TABLE probe (v BIGINT PRIMARY KEY)", {}, &error)) << error;
    ASSERT_TRUE(db->Exec("INSERT INTO probe (v) VALUES (1)", {}, &error)) << error;
    const std::string insert = "INSERT INTO probe (v) VALUES (?)";
    const std::string addOne = "SELECT CAST(? AS BIGINT) + 1";
    std::vector<std::vector<SqlRow>> results;
    // The first is refused (a value taken), so the second is never prepared.
    EXPECT_FALSE(db->ExecAll({{insert, {SqlValue::Int(1)}}, {addOne, {SqlValue::Int(1)}}}, &results,
                             &error));
    for (int64_t given : {2, 40}) {
        std::vector<SqlRow> rows;
        ASSERT_TRUE(db->Exec(addOne, {SqlValue::Int(given)}, &rows, &error)) << error;
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(given + 1, CellInt(rows[0][0]));
    }
    {
        Transaction transaction(db);
        ASSERT_TRUE(transaction.BeginWrite(&error)) << error;
        ASSERT_TRUE(db->Exec(insert, {SqlValue::Int(200)}, &error)) << error;
    }  // rolled back
    ASSERT_TRUE(db->ExecAll({{insert, {SqlValue::Int(201)}},
                             {"SELECT v FROM probe WHERE v >= ?", {SqlValue::Int(200)}}},
                            &results, &error))
        << error;
    ASSERT_EQ(1u, results[1].size());
    EXPECT_EQ(201, CellInt(results[1][0][0]));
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

// Uploads that wait together are committed together (on PostgreSQL by the
// uploads' own writer): one commit for the lot, each upload in a savepoint of
// its own, each answered only once its batch is committed.
class UploadBatchTest : public BackendTest {
  protected:
    static constexpr int kHoldMs = 500;

    // Runs an upload job that holds the uploads' writer for kHoldMs, so that
    // the uploads queued meanwhile wait together for the next batch.
    std::thread HoldUploadWriter() {
        std::thread holder([this] {
            std::string e;
            EXPECT_TRUE(pool->Write(
                [](Store*, std::string*) {
                    usleep(kHoldMs * 1000);
                    return true;
                },
                false, &e))
                << e;
        });
        usleep(100000);
        return holder;
    }

    static std::string LineOf(uint64_t serial) {
        return "qtest 0x" + std::to_string(serial) + " {Upload " + std::to_string(serial) +
               " : Passed : \x01 kept}";
    }

    // Stores the one-row upload of serial, then runs then (when given) on the
    // same connection; its result is the job's.
    bool Upload(uint64_t serial, const StorePool::Job& then, std::string* error) {
        return pool->Write(
            [&](Store* s, std::string* e) {
                qdts::Upload upload;
                upload.verb = "qtest";
                upload.serial = serial;
                upload.items = {"Upload " + std::to_string(serial) + " : Passed : \x01 kept"};
                return s->SaveUpload(station, upload, LineOf(serial), 1, {}, e) &&
                       (!then || then(s, e));
            },
            false, error);
    }

    // The request lines stored for serial.
    std::vector<std::string> StoredLines(uint64_t serial) {
        UnitHistory unit;
        std::string error;
        EXPECT_TRUE(QueryUnit(store->db(), serial, &unit, &error)) << error;
        std::vector<std::string> lines;
        for (const RunRecord& run : unit.runs) lines.push_back(run.line);
        return lines;
    }

    const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890};
};

TEST_P(UploadBatchTest, WaitingUploadsShareOneCommitAndAFailedOneIsUndoneAlone) {
    ServerMetrics metrics;
    pool->SetMetrics(&metrics);
    std::thread holder = HoldUploadWriter();
    constexpr int kUploads = 6;
    constexpr uint64_t kFailing = 4;
    std::vector<int> stored(kUploads + 1, -1);
    std::vector<std::string> errors(kUploads + 1);
    std::vector<std::thread> stations;
    for (uint64_t serial = 1; serial <= kUploads; ++serial) {
        stations.emplace_back([&, serial] {
            stored[serial] = Upload(
                serial,
                serial != kFailing ? StorePool::Job()
                                   : [](Store*, std::string* e) {
                                         *e = "refused after writing";
                                         return false;
                                     },
                &errors[serial]);
        });
    }
    holder.join();
    for (std::thread& t : stations) t.join();
    for (uint64_t serial = 1; serial <= kUploads; ++serial) {
        SCOPED_TRACE(serial);
        if (serial == kFailing) {
            EXPECT_EQ(0, stored[serial]);
            EXPECT_EQ("refused after writing", errors[serial]);
            EXPECT_TRUE(StoredLines(serial).empty());
        } else {
            EXPECT_EQ(1, stored[serial]) << errors[serial];
            EXPECT_EQ(std::vector<std::string>{LineOf(serial)}, StoredLines(serial));
        }
    }
    // The holder's batch and the one of the uploads that waited behind it.
    EXPECT_EQ(2u, metrics.commitLatency.Count());
    EXPECT_EQ(0u, metrics.commitFailures.load());
}

// PostgreSQL: an allocation is served while the uploads' writer is busy.
TEST_P(UploadBatchTest, AllocationIsServedWhileTheUploadsWriterIsBusy) {
    if (GetParam() == Backend::kSqlite) GTEST_SKIP() << "one writer for every write on SQLite";
    std::atomic<bool> release{false};
    std::atomic<bool> releasedEarly{false};
    std::thread holder([&] {
        std::string e;
        EXPECT_TRUE(pool->Write(
            [&](Store*, std::string*) {
                // Waits for the allocation below, for at most 10 s.
                for (int ms = 0; ms < 10000 && !release; ms += 5) usleep(5000);
                releasedEarly = release.load();
                return true;
            },
            false, &e))
            << e;
    });
    usleep(100000);
    Allocation request;
    request.station = station;
    pool->Allocate(&request);
    release = true;
    holder.join();
    EXPECT_EQ(AllocateStatus::kOk, request.status) << request.error;
    EXPECT_TRUE(releasedEarly) << "the allocation waited for the uploads' writer";
}

// PostgreSQL: the connection lost in the middle of a batch fails the uploads
// of that batch, stored or not before the loss (none of them is kept), and the
// next upload is stored on a fresh connection.
TEST_P(UploadBatchTest, ConnectionLostMidBatchFailsExactlyThatBatch) {
    if (GetParam() == Backend::kSqlite) GTEST_SKIP() << "no connection to lose on SQLite";
    ServerMetrics metrics;
    pool->SetMetrics(&metrics);
    std::thread holder = HoldUploadWriter();
    constexpr uint64_t kFirst = 11;
    constexpr uint64_t kLast = 15;
    constexpr uint64_t kLosing = 13;
    std::vector<int> stored(kLast + 1, -1);
    std::vector<std::string> errors(kLast + 1);
    std::vector<std::thread> stations;
    for (uint64_t serial = kFirst; serial <= kLast; ++serial) {
        stations.emplace_back([&, serial] {
            stored[serial] = Upload(serial,
                                    serial != kLosing ? StorePool::Job()
                                                      : [](Store* s, std::string* e) {
                                                            return s->db()->Exec(
                                                                "SELECT pg_terminate_backend("
                                                                "pg_backend_pid())",
                                                                {}, e);
                                                        },
                                    &errors[serial]);
        });
    }
    holder.join();
    for (std::thread& t : stations) t.join();
    for (uint64_t serial = kFirst; serial <= kLast; ++serial) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(0, stored[serial]);
        EXPECT_FALSE(errors[serial].empty());
        EXPECT_TRUE(StoredLines(serial).empty());
    }
    std::string error;
    EXPECT_TRUE(Upload(20, StorePool::Job(), &error)) << error;
    EXPECT_EQ(std::vector<std::string>{LineOf(20)}, StoredLines(20));
    EXPECT_EQ(1u, metrics.commitFailures.load());
}

QDTS_ON_BOTH_BACKENDS(UploadBatchTest);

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
