// The figures of each upload are stored with it, and a database of the schema
// before the measurements table gets them from its stored runs on upgrade.
#include "qdts/measurement_rows.h"

#include <gtest/gtest.h>

#include "qdts/measurement_queries.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

class MeasurementRowsTest : public BackendTest {
  protected:
    // Stores line as an upload from station at receivedMs.
    void Save(const std::string& address, const std::string& line, int64_t receivedMs) {
        const Request request = ParseRequest(line);
        ASSERT_EQ(RequestKind::kUpload, request.kind) << line;
        const StationInfo station{address, "QDTestK5", "0.65", 5890};
        std::string error;
        // SaveUpload writes the measurement rows together with the run, and the first test relies
        // on that.
        ASSERT_TRUE(store->SaveUpload(station, request.upload, line, receivedMs, {}, &error))
            << error;
    }

    // Stores four uploads at 1000 to 4000 ms from two stations. They are a test with supply and
    // accuracy figures, a calibration, a test with only a supply row, and a qtest whose only row
    // carries no figures.
    void SaveRuns() {
        ASSERT_NO_FATAL_FAILURE(Save("10.1.2.7",
                                     "test 0x1ad29b92 {Open Dravlek : Passed : USB;Vs and Current :"
                                     " Passed : Vs: 5.012V, Is: 0.142A;Test AIn Accuracy : Fatal :"
                                     " Acc Err: HS 2 0.030, 0.020}",
                                     1000));
        ASSERT_NO_FATAL_FAILURE(
            Save("10.1.2.7", "cal 0x1ad29b92 {HS 10.0V PSlope:0.000315806;Meter Name: HP}", 2000));
        ASSERT_NO_FATAL_FAILURE(Save("10.1.2.8",
                                     "test 0x1ad29b93 {Vs and Current : Passed : Vs: 4.990V, Is:"
                                     " 0.140A}",
                                     3000));
        ASSERT_NO_FATAL_FAILURE(
            Save("10.1.2.8", "qtest 0x1ad29b94 {Open Dravlek : Passed : USB}", 4000));
    }

    // The default range [0, 10000) takes in every upload that SaveRuns stores.
    std::vector<MeasurementPoint> Points(const std::string& name, const std::string& station,
                                         int64_t fromMs = 0, int64_t toMs = 10000) {
        std::vector<MeasurementPoint> points;
        std::string error;
        EXPECT_TRUE(
            QueryMeasurementPoints(store->db(), name, station, fromMs, toMs, &points, &error))
            << error;
        return points;
    }

    void ExpectStoredFigures() {
        // Both test uploads carry Vs, and the one from 1000 ms comes first.
        const std::vector<MeasurementPoint> vs = Points("Supply Vs", "");
        ASSERT_EQ(2u, vs.size());
        EXPECT_EQ(0x1ad29b92u, vs[0].serial);
        EXPECT_EQ("10.1.2.7", vs[0].station);
        EXPECT_EQ(1000, vs[0].receivedMs);
        EXPECT_DOUBLE_EQ(5.012, vs[0].value);
        EXPECT_EQ("V", vs[0].unit);
        // These limits come from the supply figure table, not from the uploaded text.
        EXPECT_EQ(std::optional<double>(4.2), vs[0].low);
        EXPECT_EQ(std::optional<double>(5.5), vs[0].high);
        EXPECT_EQ(0x1ad29b93u, vs[1].serial);
        EXPECT_DOUBLE_EQ(4.99, vs[1].value);
        // One station; a period.
        EXPECT_EQ(1u, Points("Supply Vs", "10.1.2.8").size());
        // [1001, 3001) leaves out the point at 1000 and keeps the one at 3000.
        EXPECT_EQ(1u, Points("Supply Vs", "", 1001, 3001).size());
        EXPECT_TRUE(Points("Supply Vs", "10.1.2.9").empty());

        const std::vector<MeasurementPoint> accuracy = Points("Accuracy HS range 2", "");
        ASSERT_EQ(1u, accuracy.size());
        EXPECT_DOUBLE_EQ(0.03, accuracy[0].value);
        // A failed accuracy row states only its limit, which is stored as the high limit.
        EXPECT_FALSE(accuracy[0].low.has_value());
        EXPECT_EQ(std::optional<double>(0.02), accuracy[0].high);

        const std::vector<MeasurementPoint> slope = Points("HS 10.0V PSlope", "10.1.2.7");
        ASSERT_EQ(1u, slope.size());
        EXPECT_DOUBLE_EQ(0.000315806, slope[0].value);
        // Calibration figures carry no unit.
        EXPECT_EQ("", slope[0].unit);
        // Meter identity items are skipped even though the item has a value.
        EXPECT_TRUE(Points("Meter Name", "").empty());

        std::vector<MeasurementSummary> summaries;
        std::string error;
        ASSERT_TRUE(QueryMeasurementSummaries(store->db(), 0, 10000, false, "", &summaries, &error))
            << error;
        std::vector<std::string> names;
        names.reserve(summaries.size());
        for (const MeasurementSummary& s : summaries) names.push_back(s.name);
        // Names sort byte-wise in the map: "Supply Vs" precedes "Supply current Is" because 'V'
        // comes before 'c'.
        EXPECT_EQ((std::vector<std::string>{"Accuracy HS range 2", "HS 10.0V PSlope", "Supply Vs",
                                            "Supply current Is"}),
                  names);
        EXPECT_EQ(2u, summaries[2].stats.count);
        // The mean of the two Vs points: (5.012 + 4.99) / 2 = 5.001.
        EXPECT_NEAR(5.001, summaries[2].stats.limits.mean, 1e-9);
    }
};

TEST_P(MeasurementRowsTest, AnUploadsFiguresAreStoredWithIt) {
    ASSERT_NO_FATAL_FAILURE(SaveRuns());
    ExpectStoredFigures();
}

TEST_P(MeasurementRowsTest, UpgradeFillsTheTableFromTheStoredRuns) {
    ASSERT_NO_FATAL_FAILURE(SaveRuns());
    std::string error;
    // As the schema before the table was (the later versions run again).
    for (const char* undo : {"DROP TABLE measurements", "DROP TABLE run_facts",
                             "DROP TABLE run_failures", "DROP TABLE station_uploads",
                             "DROP INDEX runs_station"}) {
        ASSERT_TRUE(store->db()->Exec(undo, {}, &error)) << undo << ": " << error;
    }
    // Removing the version rows from kMeasurementsSchemaVersion on makes Migrate run those steps
    // again, so the backfill reads the four stored runs.
    ASSERT_TRUE(store->db()->Exec("DELETE FROM schema_version WHERE version >= ?",
                                  {SqlValue::Int(kMeasurementsSchemaVersion)}, &error))
        << error;
    ASSERT_TRUE(store->Migrate(&error)) << error;
    ExpectStoredFigures();
    // Migrated once: a second start changes nothing.
    ASSERT_TRUE(store->Migrate(&error)) << error;
    EXPECT_EQ(2u, Points("Supply Vs", "").size());
}

QDTS_ON_BOTH_BACKENDS(MeasurementRowsTest);

}  // namespace
}  // namespace qdts
