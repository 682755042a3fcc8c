/*
 * Checks that CopyDatabase moves an SQLite line database into an SQLite or PostgreSQL target
 * without loss. The source is filled through HandleRequest as a station would fill it, then
 * copied. The unit histories read back with QueryUnit are compared on both sides. Store then
 * allocates and saves on the target to show it carries on, and a second copy into the now used
 * target must fail.
 */
#include "qdts/copy.h"

#include <gtest/gtest.h>

#include "qdts/queries.h"
#include "qdts/session.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

// A line's SQLite database moved to each kind of database: the same history,
// and the target goes on where the source stopped.
class CopyTest : public ::testing::TestWithParam<Backend> {};

TEST_P(CopyTest, HistoryMovesWholeAndAllocationGoesOn) {
    TestDatabase source;
    QDTS_CREATE_OR_SKIP(source, Backend::kSqlite);
    TestDatabase target;
    QDTS_CREATE_OR_SKIP(target, GetParam());
    const ServerConfig config = DefaultConfig();
    std::string error;
    {
        // CopyDatabase needs a migrated source, so the source is migrated and its ranges synced
        // before any request.
        std::unique_ptr<Store> store = Store::Open(source.target(), &error);
        ASSERT_TRUE(store && store->Migrate(&error) && store->SyncRanges(config, &error)) << error;
        StorePool pool(source.target());
        Session session;
        session.station.address = "10.0.0.9";
        for (const char* line :
             {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4", "serial", "mac",
              "qtest 0x000000001ad29b92 {A : Passed : x;B : Failed : y}",
              "cal 0x000000001ad29b92 {HS 10.0V PSlope:0.000315123}", "serial"}) {
            // A reply starting with '2' means the request was accepted, so each line here is
            // stored before the copy.
            ASSERT_EQ('2', HandleRequest(&session, line, config, &pool).reply[0]) << line;
        }
        // Bytes that are no text survive in the raw line.
        ASSERT_EQ(
            "200\r\n",
            HandleRequest(&session, std::string("qtest 0x1 {\xFF\0}", 14), config, &pool).reply);
    }
    std::unique_ptr<Db> from = OpenDatabase(source.target(), &error);
    std::unique_ptr<Db> to = OpenDatabase(target.target(), &error);
    ASSERT_TRUE(from && to) << error;
    ASSERT_TRUE(CopyDatabase(from.get(), to.get(), &error)) << error;

    UnitHistory before;
    UnitHistory after;
    // 0x1ad29b92 in the uploads is 450010002, the first serial handed out, so both runs and the
    // MAC belong to this unit.
    ASSERT_TRUE(QueryUnit(from.get(), 450010002, &before, &error)) << error;
    ASSERT_TRUE(QueryUnit(to.get(), 450010002, &after, &error)) << error;
    ASSERT_TRUE(after.allocation);
    EXPECT_EQ(before.allocation->allocatedMs, after.allocation->allocatedMs);
    EXPECT_EQ("10.0.0.9", after.allocation->station.address);
    ASSERT_EQ(1u, after.macs.size());
    ASSERT_EQ(2u, after.runs.size());
    EXPECT_EQ(before.runs[0].line, after.runs[0].line);
    EXPECT_EQ("Failed", after.runs[0].rows[1].result);
    EXPECT_DOUBLE_EQ(0.000315123, after.runs[1].items[0].number);
    // The raw-byte upload named serial 0x1, so its run is found under unit 1.
    ASSERT_TRUE(QueryUnit(to.get(), 1, &after, &error)) << error;
    ASSERT_EQ(1u, after.runs.size());
    EXPECT_EQ(std::string("qtest 0x1 {\xFF\0}", 14), after.runs[0].line);

    // The moved database hands out what comes next and adds runs after the old ones.
    std::unique_ptr<Store> moved = Store::Open(target.target(), &error);
    // The target's ranges are synced as the source's were, before allocating.
    ASSERT_TRUE(moved && moved->SyncRanges(config, &error)) << error;
    const StationInfo station{"10.0.0.9", "QDTestK5", "0.65", 5890};
    uint64_t serial = 0;
    ASSERT_EQ(AllocateStatus::kOk, moved->AllocateSerial(station, 1, &serial, &error)) << error;
    // The source handed out 450010002 and 450010003, so the target must go on with 450010004.
    EXPECT_EQ(450010004u, serial);
    Upload upload;
    upload.verb = "qtest";
    upload.serial = serial;
    ASSERT_TRUE(moved->SaveUpload(station, upload, "qtest 0x1ad29b94 {}", 1, {}, &error)) << error;
    // A second move into the now used database is refused.
    EXPECT_FALSE(CopyDatabase(from.get(), to.get(), &error));
    EXPECT_NE(std::string::npos, error.find("already holds")) << error;
}

INSTANTIATE_TEST_SUITE_P(Targets, CopyTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendParamName);

}  // namespace
}  // namespace qdts
