// Rows stored by an earlier server, which split a detail at its ';', are made
// again from the run's line when the database is upgraded; other runs stay.
#include "qdts/row_migration.h"

#include <gtest/gtest.h>

#include "qdts/queries.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

class RowMigrationTest : public BackendTest {};

TEST_P(RowMigrationTest, RowsSplitAtADetailsSemicolonAreJoinedOnUpgrade) {
    const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890};
    const std::string line =
        "qtest 0x1 {System Time : Passed : RTC not present; Max only;Next : Passed : ok}";
    // As an earlier server stored it: one row per ';'.
    const Upload old{
        "qtest", 1, {"System Time : Passed : RTC not present", " Max only", "Next : Passed : ok"}};
    const Upload good{"qtest", 2, {"A : Passed : x", "B : Error : y"}};
    const Upload cal{"cal", 1, {"Gain:1", " x"}};
    std::string error;
    ASSERT_TRUE(store->SaveUpload(station, old, line, 1, {}, &error)) << error;
    ASSERT_TRUE(
        store->SaveUpload(station, good, "qtest 0x2 {A : Passed : x;B : Error : y}", 2, {}, &error))
        << error;
    ASSERT_TRUE(store->SaveUpload(station, cal, "cal 0x1 {Gain:1; x}", 3, {}, &error)) << error;
    ASSERT_TRUE(store->db()->Exec("DELETE FROM schema_version WHERE version >= ?",
                                  {SqlValue::Int(kResplitRowsSchemaVersion)}, &error))
        << error;
    // As the schema of version 3 was (the later versions run again).
    for (const char* undo :
         {"ALTER TABLE runs DROP COLUMN hello_ms", "DROP TABLE measurements", "DROP TABLE run_facts",
          "DROP TABLE run_failures", "DROP TABLE station_uploads", "DROP INDEX runs_station"}) {
        ASSERT_TRUE(store->db()->Exec(undo, {}, &error)) << undo << ": " << error;
    }
    ASSERT_TRUE(store->Migrate(&error)) << error;

    UnitHistory unit;
    ASSERT_TRUE(QueryUnit(store->db(), 1, &unit, &error)) << error;
    ASSERT_EQ(2u, unit.runs.size());
    ASSERT_EQ(2u, unit.runs[0].rows.size());
    EXPECT_EQ("System Time", unit.runs[0].rows[0].name);
    EXPECT_EQ("Passed", unit.runs[0].rows[0].result);
    EXPECT_EQ("RTC not present; Max only", unit.runs[0].rows[0].detail);
    EXPECT_EQ("Next", unit.runs[0].rows[1].name);
    EXPECT_EQ(2u, unit.runs[1].items.size()) << "calibration items are not rows";
    ASSERT_TRUE(QueryUnit(store->db(), 2, &unit, &error)) << error;
    ASSERT_EQ(2u, unit.runs.at(0).rows.size());
    EXPECT_EQ("Error", unit.runs[0].rows[1].result);
}

QDTS_ON_BOTH_BACKENDS(RowMigrationTest);

}  // namespace
}  // namespace qdts
