// The stores' write path: a request that fails inside a batch of writes is
// undone alone; the others of the batch are committed.
#include "qdts/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

QDTS_ON_BOTH_BACKENDS(StorePoolTest);

}  // namespace
}  // namespace qdts
