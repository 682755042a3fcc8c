// The dashboard: its summaries on both databases, escaping of everything
// stored, and the HTTP answers (pages, API, bad values, unknown paths, writes
// refused, database unreachable).
#include "qdts/dashboard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "qdts/dashboard_format.h"
#include "qdts/dashboard_json.h"
#include "qdts/dashboard_pages.h"
#include "qdts/dashboard_queries.h"
#include "qdts/html.h"
#include "qdts/local_time.h"
#include "qdts/queries.h"
#include "qdts/report.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"

namespace qdts {
namespace {

// Tests the dashboard at three levels over the same kinds of stored uploads. The first level calls
// the query functions directly on both database backends and checks their yield counts, buckets,
// Pareto of failures and station figures. The second renders the HTML pages from hand-built
// structures and checks that stored text comes out escaped and that bars have the right sizes. The
// third runs a real Dashboard on a loopback port and reads its pages, API, CSV and error answers.
// Most checks rely on AddLineDay's fixed layout of runs around 2026-12-01 UTC, so the numbers in
// the expectations are derived from that layout.
constexpr int64_t kHour = 3600 * 1000LL;
// One UTC day of 24 hours in milliseconds; the Berlin tests show that a local day can be 23 or 25
// of these hours.
constexpr int64_t kDay = 24 * kHour;

// Returns 2026-12-01 00:00 UTC in ms. EXPECT is used because ASSERT can only be used in functions
// returning void; on a parse failure the test is marked failed and 0 is returned.
int64_t Day() {
    int64_t ms = 0;
    EXPECT_TRUE(ParseUtc("2026-12-01", &ms));
    return ms;
}

// Stores uploads as a station's connection would.
class Uploads {
  public:
    // Keeps a raw pointer and does not own the store, so the store must outlive this object.
    explicit Uploads(Store* store) : store_(store) {}
    // Each upload is stored from version 0.65 and jig code 5890, with the raw line verb + " {...}"
    // and ms as its receive time. A failed save is a fatal assertion that only leaves this
    // function, so callers wrap Add in ASSERT_NO_FATAL_FAILURE to stop the test.
    void Add(uint64_t serial, const std::string& verb, std::vector<std::string> items, int64_t ms,
             const std::string& program = "QDTestK5", const std::string& address = "10.0.0.1") {
        StationInfo station{address, program, "0.65", 5890};
        Upload upload{verb, serial, std::move(items)};
        std::string error;
        ASSERT_TRUE(store_->SaveUpload(station, upload, verb + " {...}", ms, {}, &error)) << error;
    }

  private:
    Store* store_;
};

// One day of a line: retests, a unit first tested the day before, an empty
// upload, skipped rows, a calibration station run and a calibration upload.
void AddLineDay(Store* store) {
    // All times are relative to d = Day(), so the period [d, d + kDay) holds every upload here
    // except the first and the last.
    Uploads u(store);
    const int64_t d = Day();
    // Serial 100's first qtest run fails on the day before, so its run at 01:00 is a retest, not a
    // first run of the period.
    u.Add(100, "qtest", {"A : Error : bad"}, d - kDay);
    u.Add(100, "qtest", {"A : Passed : ok"}, d + 1 * kHour);
    u.Add(101, "qtest", {"DIO : Error : short 5, 6", "Net : Skipped : Skipped"}, d + 2 * kHour);
    u.Add(102, "qtest", {"A : Passed : ok", "DIO : Passed : ok"}, d + 2 * kHour + 1);
    u.Add(101, "qtest", {"DIO : Passed : ok"}, d + 3 * kHour);
    // An upload with no rows still counts as a run and a unit tested, and it did not pass.
    u.Add(103, "qtest", {}, d + 4 * kHour);
    u.Add(104, "qtest", {"DIO : Fatal : short 1, 2", "Noise : Warning : 12"}, d + 5 * kHour);
    // Same unit under a different verb: each program has its own first run, so this counts as a
    // first pass of "test".
    u.Add(102, "test", {"A : Passed : ok"}, d + 6 * kHour);
    // A calibration upload counts in calibrationUploads, not as a run or a unit.
    u.Add(102, "cal", {"Vref:2.5", "Gain:1"}, d + 6 * kHour + 1);
    // Lands exactly at d + kDay, the exclusive end of the period, so its DIO failure is outside
    // the period.
    u.Add(105, "qtest", {"DIO : Error : short 5, 6"}, d + kDay);
}

class DashboardQueriesTest : public BackendTest {};

// Packs the six counters into one vector so that a mismatch prints all of them together, in the
// order named in the message.
void ExpectCounts(const YieldCounts& c, const std::vector<int64_t>& want, const std::string& what) {
    const std::vector<int64_t> got = {c.runs,        c.runsPassed, c.unitsTested,
                                      c.unitsPassed, c.firstRuns,  c.firstPassed};
    EXPECT_EQ(want, got) << what
                         << ": runs, passed, units tested, units passed, first, first passed";
}

TEST_P(DashboardQueriesTest, OverviewCountsYieldAndPareto) {
    ASSERT_NO_FATAL_FAILURE(AddLineDay(store.get()));
    Overview o;
    std::string error;
    // [Day, Day + kDay) with true for hourly buckets and an empty zone (UTC). 10 and 3 cap the
    // causes and the details kept per cause; OverviewLimitsAndEmptyPeriods shows this with 1 and 1
    // and with false giving one bucket per day.
    ASSERT_TRUE(QueryOverview(store->db(), Day(), Day() + kDay, true, "", 10, 3, &o, &error))
        << error;

    // 100 passed its retest (its first run was the day before); 101 failed
    // then passed; 103's empty upload and 104 failed.
    ExpectCounts(o.total, {7, 4, 5, 3, 5, 2}, "total");
    // Totals: 7 runs are 6 qtest plus 1 test, with the cal upload left out. The passes are 100,
    // 102, 101's retest and 102's test. First runs are summed over programs, 4 qtest plus 1 test.
    ASSERT_EQ(2u, o.programs.size());
    EXPECT_EQ("qtest", o.programs[0].verb);
    // qtest first runs: 101 failed, 102 passed, 103 was empty and 104 failed, so 1 of 4. 100 is
    // left out because its first run was the day before.
    ExpectCounts(o.programs[0].counts, {6, 3, 5, 3, 4, 1}, "qtest");
    EXPECT_EQ("test", o.programs[1].verb);
    ExpectCounts(o.programs[1].counts, {1, 1, 1, 1, 1, 1}, "test");
    EXPECT_EQ(1, o.calibrationUploads);

    // A UTC day of one-hour buckets gives 24, starting at d.
    ASSERT_EQ(24u, o.buckets.size());
    EXPECT_EQ(Day() + 2 * kHour, o.buckets[2].startMs);
    // Bucket 02:00 holds 101's failed first run and 102's passed one, 1 ms apart.
    ExpectCounts(o.buckets[2].counts, {2, 1, 2, 1, 2, 1}, "02:00");
    // 101's passing retest: a run and a unit passed, but no first run.
    ExpectCounts(o.buckets[3].counts, {1, 1, 1, 1, 0, 0}, "03:00");
    ExpectCounts(o.buckets[7].counts, {0, 0, 0, 0, 0, 0}, "07:00");

    // Skipped rows and rows outside the period are not failures of the period.
    ASSERT_EQ(2u, o.pareto.size());
    // DIO counts 101's "short 5, 6" and 104's Fatal. 105's identical failure is outside the
    // period, 100's A error was the day before, and Net was only Skipped. Noise shows that a
    // Warning row counts as a failure.
    EXPECT_EQ("DIO", o.pareto[0].test);
    EXPECT_EQ(2, o.pareto[0].count);
    ASSERT_EQ(2u, o.pareto[0].details.size());
    // Both DIO details have a count of 1; "short 1, 2" is expected first.
    EXPECT_EQ("short 1, 2", o.pareto[0].details[0].detail);
    EXPECT_EQ("Noise", o.pareto[1].test);
    EXPECT_EQ(1, o.pareto[1].count);
}

TEST_P(DashboardQueriesTest, RunsWithoutASerialAreUnitsOfTheirOwn) {
    // 450010000 is the serial the runs keep when none was set. Its run on the day before must not
    // turn today's runs of that serial into retests.
    Uploads u(store.get());
    // Three blank units that failed before they got a serial (serial 0) and
    // two that kept the default serial, the one that passed with 7, and a
    // default-serial unit of the day before.
    ASSERT_NO_FATAL_FAILURE(
        u.Add(450010000, "test", {"Check SD Card : Fatal : no card"}, Day() - kHour));
    int64_t at = Day();
    // Five failed runs at Day() + 1 ms to + 5 ms, then the pass with serial 7 at + 6 ms.
    for (uint64_t serial : {0, 0, 0, 450010000, 450010000}) {
        ASSERT_NO_FATAL_FAILURE(u.Add(serial, "test", {"Check SD Card : Fatal : no card"}, ++at));
    }
    ASSERT_NO_FATAL_FAILURE(u.Add(7, "test", {"Check SD Card : Passed : ok"}, ++at));
    Overview o;
    std::string error;
    ASSERT_TRUE(QueryOverview(store->db(), Day(), Day() + kDay, true, "", 10, 3, &o, &error))
        << error;
    // Each of the six runs is its own unit and its own first run, including both 450010000 runs.
    // Only serial 7 passed, so 1 / 6 gives 16.7%.
    ExpectCounts(o.total, {6, 1, 6, 1, 6, 1}, "total");
    EXPECT_EQ("16.7%", PercentText(o.total.firstPassed, o.total.firstRuns));
}

TEST_P(DashboardQueriesTest, OverviewLimitsAndEmptyPeriods) {
    ASSERT_NO_FATAL_FAILURE(AddLineDay(store.get()));
    Overview o;
    std::string error;
    // Day buckets with limits of 1: one bucket for the day, only the top cause, and one detail
    // under it.
    ASSERT_TRUE(QueryOverview(store->db(), Day(), Day() + kDay, false, "", 1, 1, &o, &error))
        << error;
    ASSERT_EQ(1u, o.pareto.size());
    EXPECT_EQ(1u, o.pareto[0].details.size());
    ASSERT_EQ(1u, o.buckets.size());

    // A period 30 days after the data has no runs. The counts are zero and the programs and Pareto
    // are empty, which is not an error.
    ASSERT_TRUE(QueryOverview(store->db(), Day() + 30 * kDay, Day() + 31 * kDay, true, "", 10, 3,
                              &o, &error))
        << error;
    ExpectCounts(o.total, {0, 0, 0, 0, 0, 0}, "empty period");
    EXPECT_TRUE(o.programs.empty());
    EXPECT_TRUE(o.pareto.empty());

    // An empty period (from equals to) and one of 400 days are both refused with false.
    EXPECT_FALSE(QueryOverview(store->db(), Day(), Day(), true, "", 10, 3, &o, &error));
    EXPECT_FALSE(
        QueryOverview(store->db(), Day(), Day() + 400 * kDay, true, "", 10, 3, &o, &error));
}

TEST_P(DashboardQueriesTest, RecentRunsOfAStationBindTheirValues) {
    ASSERT_NO_FATAL_FAILURE(AddLineDay(store.get()));
    Uploads u(store.get());
    // A program name holding quotes and SQL text, stored as a station would send it.
    const std::string hostile = "K5' OR '1'='1";
    ASSERT_NO_FATAL_FAILURE(u.Add(200, "qtest", {"A : Passed : ok"}, Day(), hostile, "10.0.0.9"));
    std::vector<RunSummary> runs;
    std::string error;
    // Matching this exact name finds only run 200, so the name is compared as a bound value.
    ASSERT_TRUE(QueryRecentRuns(store->db(), hostile, "", 50, &runs, &error)) << error;
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(200u, runs[0].serial);
    EXPECT_TRUE(runs[0].passed);
    // The same kind of text as a filter matches no station and gives an empty list, not every run.
    ASSERT_TRUE(QueryRecentRuns(store->db(), "x' OR '1'='1", "", 50, &runs, &error)) << error;
    EXPECT_TRUE(runs.empty());

    // Newest first, at most the limit, with their row counts.
    ASSERT_TRUE(QueryRecentRuns(store->db(), "QDTestK5", "10.0.0.1", 3, &runs, &error)) << error;
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ(105u, runs[0].serial);
    EXPECT_EQ("cal", runs[1].verb);
    EXPECT_FALSE(runs[1].passed);
    EXPECT_EQ(102u, runs[2].serial);
    // Empty program and address filter on nothing, so all 11 stored runs come back (10 from
    // AddLineDay and 200).
    ASSERT_TRUE(QueryRecentRuns(store->db(), "", "", 100, &runs, &error)) << error;
    ASSERT_EQ(11u, runs.size());
    // The order follows storage, last first: 200, 105, cal, 102 test, 104, 103, 101 passed, 102,
    // then 101 failed at index 8. So the order is not by receive time, which would place it at 7.
    const RunSummary& r101 = runs[8];  // 101's failed run
    EXPECT_EQ(101u, r101.serial);
    // The DIO Error row and the Net Skipped row: two rows, of which only the Error one is a failed
    // row.
    EXPECT_EQ(2, r101.rows);
    EXPECT_EQ(1, r101.failedRows);
    EXPECT_FALSE(r101.passed);

    std::vector<StationSummary> stations;
    ASSERT_TRUE(QueryStations(store->db(), &stations, &error)) << error;
    ASSERT_EQ(2u, stations.size());
    EXPECT_EQ(hostile, stations[1].station.program);
    EXPECT_EQ(10, stations[0].runs);
}

TEST_P(DashboardQueriesTest, AVersionOneDatabaseGainsTheIndexOfRowsNotPassed) {
    // A second, separate database, so the schema can be built only up to version 1 before
    // migrating.
    TestDatabase old;
    QDTS_CREATE_OR_SKIP(old, GetParam());
    std::string error;
    std::unique_ptr<Db> db = OpenDatabase(old.target(), &error);
    ASSERT_TRUE(db) << error;
    // Version 1 first, then the full migration, which must add the index to an existing schema.
    ASSERT_TRUE(MigrateSchemaTo(db.get(), 1, &error)) << error;
    ASSERT_TRUE(MigrateSchema(db.get(), &error)) << error;
    std::vector<SqlRow> rows;
    // Each backend lists its indexes in its own catalogue, so the lookup query is chosen by
    // dialect.
    const std::string sql = db->dialect() == Dialect::kSqlite
                                ? "SELECT name FROM sqlite_master WHERE name = ?"
                                : "SELECT indexname FROM pg_indexes WHERE indexname = ?";
    ASSERT_TRUE(db->Exec(sql, {SqlValue::Text("run_rows_not_passed")}, &rows, &error)) << error;
    EXPECT_EQ(1u, rows.size());
}

TEST_P(DashboardQueriesTest, LocalBucketsOfTheDaysTheClocksChange) {
    // Local days of Berlin: the autumn day has two hours labelled 02:00 and the spring day has
    // none.
    Uploads u(store.get());
    // Berlin, 2026-10-25: 02:30 CEST (00:30 UTC), then 02:30 CET (01:30 UTC);
    // 2026-03-29: 03:30 CEST (01:30 UTC), the first hour after the gap.
    int64_t summer = 0, winter = 0, spring = 0, autumnDay = 0, springDay = 0;
    ASSERT_TRUE(ParseUtc("2026-10-25T00:30", &summer));
    ASSERT_TRUE(ParseUtc("2026-10-25T01:30", &winter));
    ASSERT_TRUE(ParseUtc("2026-03-29T01:30", &spring));
    ASSERT_NO_FATAL_FAILURE(u.Add(1, "qtest", {"A : Passed : ok"}, summer));
    ASSERT_NO_FATAL_FAILURE(u.Add(2, "qtest", {"A : Error : x"}, winter));
    ASSERT_NO_FATAL_FAILURE(u.Add(3, "qtest", {"A : Passed : ok"}, spring));
    const std::string berlin = "Europe/Berlin";
    // Local midnight of 2026-10-25 is 2026-10-24T22:00Z (UTC+2), and of 2026-03-29 it is
    // 2026-03-28T23:00Z (UTC+1).
    ASSERT_TRUE(ParseLocal(berlin, "2026-10-25", &autumnDay));
    ASSERT_TRUE(ParseLocal(berlin, "2026-03-29", &springDay));
    Overview o;
    std::string error;
    // Hourly buckets over 25 hours from local midnight cover the whole autumn day.
    ASSERT_TRUE(QueryOverview(store->db(), autumnDay, autumnDay + 25 * kHour, true, berlin, 10, 3,
                              &o, &error))
        << error;
    ASSERT_EQ(25u, o.buckets.size());
    // Bucket 2 spans 00:00Z to 01:00Z, the first 02:00 (CEST), and holds the passed run at 00:30Z.
    ExpectCounts(o.buckets[2].counts, {1, 1, 1, 1, 1, 1}, "02:00 CEST");
    ExpectCounts(o.buckets[3].counts, {1, 0, 1, 0, 1, 0}, "02:00 CET");
    // Bucket 3 starts at 01:00Z, half an hour before the failed run, which is the repeated 02:00
    // (CET).
    EXPECT_EQ(winter - 30 * 60 * 1000, o.buckets[3].startMs);
    // The spring day is 23 hours long. Bucket 2 spans 01:00Z to 02:00Z, which is local 03:00,
    // because 02:00 local does not exist.
    ASSERT_TRUE(QueryOverview(store->db(), springDay, springDay + 23 * kHour, true, berlin, 10, 3,
                              &o, &error))
        << error;
    ASSERT_EQ(23u, o.buckets.size());
    ExpectCounts(o.buckets[2].counts, {1, 1, 1, 1, 1, 1}, "03:00 CEST");
    // Days: the 25-hour day holds both runs, the next day none.
    ASSERT_TRUE(QueryOverview(store->db(), autumnDay, autumnDay + 49 * kHour, false, berlin, 10, 3,
                              &o, &error))
        << error;
    // 49 hours from autumn midnight are the 25-hour day plus the next 24-hour day, so two day
    // buckets. The second one starts 25 hours in.
    ASSERT_EQ(2u, o.buckets.size());
    EXPECT_EQ(autumnDay + 25 * kHour, o.buckets[1].startMs);
    // Serials 1 and 2 are both first runs on the long day, and only 1 passed.
    ExpectCounts(o.buckets[0].counts, {2, 1, 2, 1, 2, 1}, "2026-10-25");
    const nlohmann::json json = OverviewJson(o);
    EXPECT_EQ("Europe/Berlin", json["timezone"]);
    EXPECT_EQ("2026-10-24T22:00:00.000Z", json["from"]);
    // Each bucket carries its own UTC offset: the 25th starts in summer time, the 26th in winter
    // time.
    EXPECT_EQ("+02:00", json["buckets"][0]["utc_offset"]);
    EXPECT_EQ("+01:00", json["buckets"][1]["utc_offset"]);
}

TEST_P(DashboardQueriesTest, StationFiguresFromHelloToUpload) {
    const int64_t d = Day();
    // helloMs is the station's hello time. The test time of a run is its upload time minus this; 0
    // marks it unknown.
    const auto add = [&](const char* address, uint64_t serial, const char* result, int64_t helloMs,
                         int64_t uploadMs) {
        StationInfo station{address, "QDTestK5", "0.65", 5890, helloMs};
        Upload upload{"qtest", serial, {std::string("A : ") + result + " : x"}};
        std::string error;
        ASSERT_TRUE(store->SaveUpload(station, upload, "qtest {...}", uploadMs, {}, &error))
            << error;
    };
    const int64_t minute = 60 * 1000;
    // 10.0.0.1: four units in two hours, 10, 20, 30 and 40 minutes each, 11 failed then passed.
    ASSERT_NO_FATAL_FAILURE(add("10.0.0.1", 10, "Passed", d, d + 10 * minute));
    ASSERT_NO_FATAL_FAILURE(add("10.0.0.1", 11, "Error", d + 20 * minute, d + 40 * minute));
    ASSERT_NO_FATAL_FAILURE(add("10.0.0.1", 11, "Passed", d + 50 * minute, d + 80 * minute));
    ASSERT_NO_FATAL_FAILURE(add("10.0.0.1", 12, "Passed", d + 80 * minute, d + 120 * minute));
    // 10.0.0.2: no hello time known (stored before it was kept), one unit.
    ASSERT_NO_FATAL_FAILURE(add("10.0.0.2", 13, "Passed", 0, d + 5 * minute));
    std::vector<StationYield> stations;
    std::string error;
    // The period [d, d + kDay) holds every upload of both stations.
    ASSERT_TRUE(QueryStationYields(store->db(), d, d + kDay, &stations, &error)) << error;
    ASSERT_EQ(2u, stations.size());
    const StationYield& a = stations[0];
    EXPECT_EQ("10.0.0.1", a.address);
    EXPECT_EQ(5890u, a.jigCode);
    // 4 runs with 3 passed. Units 10, 11 and 12 all passed in the end, but only 10 and 12 passed
    // first, because 11 failed once.
    ExpectCounts(a.counts, {4, 3, 3, 3, 3, 2}, "10.0.0.1");
    // 3 units over the 2 hours from d to the last upload at d + 120 min gives 1.5.
    EXPECT_DOUBLE_EQ(1.5, a.unitsPerHour);  // 3 units in 2 hours
    EXPECT_EQ(4, a.timedRuns);
    // The test times are 10, 20, 30 and 40 min. The nearest rank of 50% of 4 is 2, giving 20. The
    // rank of 90% of 4 is ceil(3.6) = 4, giving 40.
    EXPECT_EQ(20 * minute, a.medianTestMs);
    EXPECT_EQ(40 * minute, a.p90TestMs);
    EXPECT_EQ(d + 120 * minute, a.lastSeenMs);
    const StationYield& b = stations[1];
    EXPECT_EQ(0, b.timedRuns);
    // With no timed run, the median is -1 rather than 0.
    EXPECT_EQ(-1, b.medianTestMs);
    // Its one unit came within 5 minutes, yet the rate divides by at least one hour, so 1 / 1 =
    // 1.0.
    EXPECT_DOUBLE_EQ(1.0, b.unitsPerHour);  // at least an hour
    const std::string csv = StationYieldsCsv(stations, "");
    // Jig code 5890 is written as eight hex digits (0x1702), followed by the six counts and the
    // first-pass yield 2/3. Then come units per hour, timed runs, and the median and p90 in
    // seconds (20 and 40 min).
    EXPECT_NE(csv.find("10.0.0.1,00001702,QDTestK5,4,3,3,3,3,2,0.6667,1.50,4,1200.0,2400.0,"),
              std::string::npos)
        << csv;
}

// The dashboard reads summaries kept with each upload. Its figures must be
// exactly those of the stored runs and rows: the summaries kept upload by
// upload equal the ones built anew from the raw rows (as the migration and a
// copy build them), and so do the pages' figures, for a line in a zone with
// summer time whose runs cross local midnight, with failures, skipped rows,
// retests, units without a serial, several stations and programs, a
// calibration upload, an upload whose transaction was undone and a hello
// after its upload.
TEST_P(DashboardQueriesTest, SummariesKeptAtUploadEqualTheRawRows) {
    const std::string berlin = "Europe/Berlin";
    int64_t midnight = 0;  // 2026-10-25 00:00 CEST, the day of 25 hours
    ASSERT_TRUE(ParseLocal(berlin, "2026-10-25", &midnight));
    const int64_t minute = 60 * 1000;
    // atMinutes can be negative (before local midnight) or beyond 24 h, since that day has 25
    // hours.
    struct Case {
        uint64_t serial;
        const char* verb;
        std::vector<std::string> items;
        int64_t atMinutes;     // from local midnight
        int64_t helloMinutes;  // before the upload; -1: not known
        const char* address;
        const char* program;
        bool undone;  // the upload's transaction is rolled back
    };
    const char* const k5 = "QDTestK5";
    const char* const k6 = "QDTestK6";
    // clang-format off
    const std::vector<Case> cases = {
        {100, "qtest", {"A : Passed : ok", "B : Error : low", "C : Skipped : Skipped"}, -20, 7,
                                                                           "10.0.0.1", k5, false},
        {100, "qtest", {"A : Passed : ok", "B : Passed : ok"}, 5, 6, "10.0.0.1", k5, false},
        {101, "qtest", {"A : Passed : ok", "B : Passed : ok"}, 10, 4, "10.0.0.2", k5, false},
        {101, "test", {"Cal : Warning : drift", "D : Fatal : x"}, 30, 9, "10.0.0.3", k5, false},
        {101, "cal", {"Gain:1.0001", "Offset:x"}, 31, 9, "10.0.0.3", k5, false},
        {101, "test", {"Cal : Passed : ok", "D : Passed : ok"}, 50, 12, "10.0.0.3", k5, false},
        {102, "qtest", {"A : Error : open"}, 90, 3, "10.0.0.2", k5, true},
        {102, "qtest", {"A : Passed : ok"}, 95, 5, "10.0.0.2", k5, false},
        {0, "qtest", {"SD : Fatal : no card"}, 150, 2, "10.0.0.1", k5, false},
        {0, "qtest", {"SD : Fatal : no card"}, 151, 2, "10.0.0.1", k5, false},
        {450010000, "test", {"SD : Passed : ok"}, 152, -1, "10.0.0.1", k6, false},
        {103, "qtest", {}, 200, 1, "10.0.0.2", k5, false},
        {104, "qtest", {"A : Passed : ok"}, 24 * 60 + 50, -5, "10.0.0.1", k5, false},
        {104, "qtest", {"A : Error : again", "B : Error : twice"}, 25 * 60 + 1, 8, "10.0.0.1", k5,
                                                                                         false},
    };
    // clang-format on
    std::string error;
    // Each upload goes in its own write transaction around SaveUpload, so that one of them can be
    // left uncommitted.
    for (const Case& c : cases) {
        const int64_t at = midnight + c.atMinutes * minute;
        // Any negative helloMinutes becomes hello time 0, the unknown value.
        StationInfo station{c.address, c.program, "0.65", 5890,
                            c.helloMinutes < 0 ? 0 : at - c.helloMinutes * minute};
        Transaction outer(store->db());
        ASSERT_TRUE(outer.BeginWrite(&error)) << error;
        ASSERT_TRUE(store->SaveUpload(station, Upload{c.verb, c.serial, c.items},
                                      std::string(c.verb) + " {...}", at, {}, &error))
            << error;
        // For undone cases the Transaction ends in scope without Commit, which Case calls rolled
        // back, so that upload must leave no trace in any summary.
        if (!c.undone) {
            ASSERT_TRUE(outer.Commit(&error)) << error;
        }
    }

    // What the pages read: the overview by local hours and days, the
    // stations' figures and the list of stations.
    const auto figures = [&](nlohmann::json* out) {
        // Fills out with four JSON values: an hourly overview, a daily overview, the station
        // yields of the 25-hour day and the station list. Comparing the JSON compares everything
        // the pages show.
        Overview hours;
        Overview days;
        std::vector<StationYield> yields;
        std::vector<StationSummary> stations;
        // From an hour before local midnight to 26 hours after it, so runs on both sides of the
        // long day fall in buckets.
        ASSERT_TRUE(QueryOverview(store->db(), midnight - kHour, midnight + 26 * kHour, true,
                                  berlin, 10, 3, &hours, &error))
            << error;
        // From the day before to three days after, in local day buckets; bucket 1 is 2026-10-25.
        ASSERT_TRUE(QueryOverview(store->db(), midnight - kDay, midnight + 3 * kDay, false, berlin,
                                  10, 3, &days, &error))
            << error;
        ASSERT_TRUE(
            QueryStationYields(store->db(), midnight, midnight + 25 * kHour, &yields, &error))
            << error;
        ASSERT_TRUE(QueryStations(store->db(), &stations, &error)) << error;
        *out = {OverviewJson(hours), OverviewJson(days),
                StationYieldsJson(yields, midnight, midnight + 25 * kHour, berlin),
                StationsJson(stations)};
    };
    // Reads the three summary tables in full, in a fixed order, so that two reads can be compared
    // row by row.
    const auto summaries = [&](std::vector<SqlRow>* out) {
        out->clear();
        for (const char* sql :
             {"SELECT received_ms, run_id, verb, program, station_address, jig_code, serial,"
              " hello_ms, passed, first_run, next_unit_ms, next_program_ms, next_station_ms"
              " FROM run_facts ORDER BY run_id",
              "SELECT received_ms, run_id, position, test_name, detail FROM run_failures"
              " ORDER BY run_id, position",
              "SELECT station_address, program, version, jig_code, uploads, last_ms"
              " FROM station_uploads ORDER BY station_address, program, version, jig_code"}) {
            std::vector<SqlRow> rows;
            ASSERT_TRUE(store->db()->Exec(sql, {}, &rows, &error)) << error;
            out->insert(out->end(), rows.begin(), rows.end());
            // A one-cell "--" row after each table keeps rows from one table from matching those
            // of the next.
            out->push_back({std::string("--")});
        }
    };
    nlohmann::json kept;
    std::vector<SqlRow> keptRows;
    ASSERT_NO_FATAL_FAILURE(figures(&kept));
    ASSERT_NO_FATAL_FAILURE(summaries(&keptRows));
    // 13 uploads stored (one undone), 7 failed rows (not the skipped one, not
    // the undone upload's), 4 stations.
    EXPECT_EQ(13u + 7u + 4u + 3u, keptRows.size());
    // The first-pass counts, checked by hand for the 25-hour day: 100 (retest of the day before),
    // 101 (qtest passed, test failed then passed), 102, two serial-0 units, one default-serial
    // unit, 103 (empty), 104 (passed).
    const nlohmann::json& day = kept[1]["buckets"][1];
    // The runs inside the 25-hour day are at minutes 5, 10, 30, 50, 95, 150, 151, 152, 200 and
    // 1490. Minute -20 is the day before, 1501 is past the day's end, the undone run is gone and
    // the cal upload is no run.
    EXPECT_EQ(10, day["runs"]) << day;
    // qtest first runs are 101, 102, the two serial-0 units, 103 and 104, with 101, 102 and 104
    // passed. test first runs are 101, which failed, and the default-serial unit, which passed.
    // That makes 8 first runs, 4 of them passed.
    EXPECT_EQ(8, day["first_runs"]) << day;
    EXPECT_EQ(4, day["first_runs_passed"]) << day;

    // The rebuild runs in its own committed write transaction. Its output must equal what
    // SaveUpload kept upload by upload.
    Transaction rebuild(store->db());
    ASSERT_TRUE(rebuild.BeginWrite(&error)) << error;
    ASSERT_TRUE(RebuildRunSummaries(store->db(), &error)) << error;
    ASSERT_TRUE(rebuild.Commit(&error)) << error;
    nlohmann::json rebuilt;
    std::vector<SqlRow> rebuiltRows;
    ASSERT_NO_FATAL_FAILURE(figures(&rebuilt));
    ASSERT_NO_FATAL_FAILURE(summaries(&rebuiltRows));
    // Equal raw rows and equal figures: the summaries kept during uploads and the rebuilt ones
    // cannot be told apart.
    EXPECT_EQ(rebuiltRows, keptRows);
    EXPECT_EQ(rebuilt, kept);
}

// The expected rank is ceil(count × percent / 100): 5 at 50% is ceil(2.5) = 3, 11 at 90% is
// ceil(9.9) = 10, 20 at 90% is exactly 18.
TEST(DashboardFigures, NearestRank) {
    struct Case {
        int64_t count;
        int percent;
        int64_t rank;
    } cases[] = {
        {1, 50, 1},   {1, 90, 1},   {4, 50, 2},   {5, 50, 3}, {10, 90, 9},
        {11, 90, 10}, {20, 90, 18}, {70, 90, 63},  // 0.9 * 70 is a hair above 63 in binary
    };
    for (const Case& c : cases) {
        // Each case prints its count and percent on failure.
        EXPECT_EQ(c.rank, NearestRank(c.count, c.percent)) << c.count << " " << c.percent;
    }
}

// The stations' test times: the median and p90 are the values at their
// nearest ranks, whatever the order the runs came in.
TEST_P(DashboardQueriesTest, TestTimesAtTheirNearestRanks) {
    const int64_t minute = 60 * 1000;
    std::string error;
    for (int64_t i = 0; i < 70; ++i) {
        // 37 and 70 share no factor, so i * 37 mod 70 takes every value 0 to 69 once, giving test
        // times of 1 to 70 minutes in a mixed order.
        const int64_t minutes = (i * 37) % 70 + 1;  // 1 to 70, shuffled
        // Uploads spread over the first two hours of the day, each with a distinct serial.
        const int64_t uploadMs = Day() + (i + 1) * 2 * kHour / 70;
        StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890, uploadMs - minutes * minute};
        ASSERT_TRUE(store->SaveUpload(
            station, Upload{"qtest", 1000 + static_cast<uint64_t>(i), {"A : Passed : ok"}},
            "qtest {...}", uploadMs, {}, &error))
            << error;
    }
    std::vector<StationYield> stations;
    ASSERT_TRUE(QueryStationYields(store->db(), Day(), Day() + kDay, &stations, &error)) << error;
    ASSERT_EQ(1u, stations.size());
    EXPECT_EQ(70, stations[0].timedRuns);
    // With 70 timed runs, the median rank is 35 and the p90 rank is 63, so the times sorted to
    // those ranks are 35 and 63 minutes.
    EXPECT_EQ(35 * minute, stations[0].medianTestMs);
    EXPECT_EQ(63 * minute, stations[0].p90TestMs);
}

// Two servers of a line (on PostgreSQL) store uploads of the same unit at the
// same moment: exactly one of them is the unit's first run. One server's
// upload is held uncommitted while the other's is stored.
TEST_P(DashboardQueriesTest, SimultaneousUploadsOfAUnitMakeOneFirstRun) {
    std::string error;
    // A second Store opened on the same database stands for a second server.
    std::unique_ptr<Store> other = Store::Open(database.target(), &error);
    ASSERT_TRUE(other) << error;
    const StationInfo station{"10.0.0.1", "QDTestK5", "0.65", 5890, 0};
    const Upload upload{"qtest", 300, {"A : Passed : ok"}};
    // This store's upload stays inside an open write transaction until the Commit below.
    Transaction held(store->db());
    ASSERT_TRUE(held.BeginWrite(&error)) << error;
    ASSERT_TRUE(store->SaveUpload(station, upload, "qtest {}", Day(), {}, &error)) << error;
    std::string otherError;
    std::atomic<bool> otherStored{false};
    // The second server's save runs on its own thread, because it may block until the held
    // transaction ends. Its result is kept in an atomic for the main thread.
    std::thread second([&] {
        otherStored = other->SaveUpload(station, upload, "qtest {}", Day() + 1, {}, &otherError);
    });
    // Give the other server time to store while this one has not committed
    // (on SQLite it waits for the write lock all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Committing releases the second save, which must then see the first run and store its own run
    // as a retest.
    ASSERT_TRUE(held.Commit(&error)) << error;
    second.join();
    ASSERT_TRUE(otherStored) << otherError;
    std::vector<SqlRow> rows;
    ASSERT_TRUE(store->db()->Exec(
        "SELECT SUM(first_run), COUNT(*) FROM run_facts WHERE serial = 300", {}, &rows, &error))
        << error;
    ASSERT_EQ(1u, rows.size());
    // Two runs of serial 300, with first_run set on exactly one of them.
    EXPECT_EQ(1, CellInt(rows[0][0]));
    EXPECT_EQ(2, CellInt(rows[0][1]));
}

TEST_P(DashboardQueriesTest, UploadsKeepTheirHelloTimeAndOlderOnesUpgrade) {
    TestDatabase old;
    QDTS_CREATE_OR_SKIP(old, GetParam());
    std::string error;
    std::unique_ptr<Db> db = OpenDatabase(old.target(), &error);
    ASSERT_TRUE(db) << error;
    // At schema version 4 a run is inserted directly with no hello_ms, as an older server would
    // have stored it.
    ASSERT_TRUE(MigrateSchemaTo(db.get(), 4, &error)) << error;
    ASSERT_TRUE(
        db->Exec("INSERT INTO runs (serial, verb, received_ms, station_address, program,"
                 " version, jig_code, line) VALUES (5, 'qtest', ?, '10.0.0.3', 'QDTestK5',"
                 " '0.65', 5890, ?)",
                 {SqlValue::Int(Day() + kHour), SqlValue::Blob("qtest 0x5 {A : Passed}")}, &error))
        << error;
    // Migrating the filled database to the latest schema keeps that row.
    ASSERT_TRUE(MigrateSchema(db.get(), &error)) << error;
    std::unique_ptr<Store> upgraded = Store::Open(old.target(), &error);
    ASSERT_TRUE(upgraded) << error;
    StationInfo station{"10.0.0.3", "QDTestK5", "0.65", 5890, Day() + kHour};
    // A new upload whose hello came an hour before it.
    ASSERT_TRUE(upgraded->SaveUpload(station, Upload{"qtest", 6, {"A : Passed : ok"}}, "qtest {}",
                                     Day() + 2 * kHour, {}, &error))
        << error;
    std::vector<SqlRow> rows;
    ASSERT_TRUE(db->Exec("SELECT serial, hello_ms FROM runs ORDER BY id", {}, &rows, &error))
        << error;
    ASSERT_EQ(2u, rows.size());
    // The old row's hello_ms stays NULL; the migration does not make one up.
    EXPECT_FALSE(rows[0][1].has_value());
    EXPECT_EQ(Day() + kHour, CellInt(rows[1][1]));
    std::vector<StationYield> stations;
    ASSERT_TRUE(QueryStationYields(db.get(), Day(), Day() + kDay, &stations, &error)) << error;
    ASSERT_EQ(1u, stations.size());
    // Both units count, but only the new run has a test time, and it is 1 hour.
    EXPECT_EQ(2, stations[0].counts.unitsTested);
    EXPECT_EQ(1, stations[0].timedRuns);
    EXPECT_EQ(kHour, stations[0].medianTestMs);
}

QDTS_ON_BOTH_BACKENDS(DashboardQueriesTest);

TEST(DashboardSetting, LoopbackByDefaultOpenedOrTurnedOffBySetting) {
    // Unless a setting says otherwise, the dashboard is enabled on loopback at port 5080.
    ServerConfig config = DefaultConfig();
    EXPECT_TRUE(config.dashboardEnabled);
    EXPECT_EQ("127.0.0.1", config.dashboardAddress);
    EXPECT_EQ(5080, config.dashboardPort);
    std::string error;
    ASSERT_TRUE(ApplyConfigText("dashboard = 0.0.0.0:8080\n", &config, &error)) << error;
    EXPECT_EQ("0.0.0.0", config.dashboardAddress);
    EXPECT_EQ(8080, config.dashboardPort);
    ASSERT_TRUE(ApplyConfigText("dashboard = off\n", &config, &error)) << error;
    EXPECT_FALSE(config.dashboardEnabled);
    // An address without a port keeps the port set before, 8080, and turns the dashboard back on.
    ASSERT_TRUE(ApplyConfigText("dashboard = 10.1.2.3\n", &config, &error)) << error;
    EXPECT_TRUE(config.dashboardEnabled);
    EXPECT_EQ("10.1.2.3", config.dashboardAddress);
    EXPECT_EQ(8080, config.dashboardPort);
    // A word that is not an address, port 65536 (above 65535), an empty port and an empty value
    // are each refused.
    for (const char* bad : {"dashboard = everywhere", "dashboard = 0.0.0.0:65536",
                            "dashboard = 0.0.0.0:", "dashboard ="}) {
        // Each bad value gets a fresh config, and a refused line must leave the address at its
        // default.
        ServerConfig untouched = DefaultConfig();
        EXPECT_FALSE(ApplyConfigText(std::string(bad) + "\n", &untouched, &error)) << bad;
        EXPECT_NE(std::string::npos, error.find("dashboard: expected")) << error;
        EXPECT_EQ("127.0.0.1", untouched.dashboardAddress) << bad;
    }
}

// Texts a station or a unit could have sent.
const char* const kHostile[] = {
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "' onmouseover='alert(1)",
};

// Looks for the raw opening of each kind of markup in kHostile. Any of them found in the page
// means stored text reached the HTML unescaped.
void ExpectNoMarkup(const std::string& html, const std::string& what) {
    for (const char* raw : {"<script", "<img", "' onmouseover", "\" onmouseover"}) {
        EXPECT_EQ(std::string::npos, html.find(raw)) << what << " lets " << raw << " through";
    }
}

TEST(DashboardHtml, StoredTextIsEscapedEverywhere) {
    // Every text field that comes from a station or unit gets the same text: address, program,
    // version, verb, raw line, row fields and calibration items.
    for (const char* text : kHostile) {
        const std::string t = text;
        UnitHistory unit;
        unit.serial = 7;
        StationInfo station{t, t, t, 1};
        unit.allocation = SerialRecord{7, t, 1, 2, station};
        unit.macs.push_back(MacRecord{0x5A1D40002001ULL, 7, 1, station});
        RunRecord run;
        run.id = 1;
        run.serial = 7;
        run.verb = t;
        run.station = station;
        run.line = "qtest 0x7 {" + t + "}";
        run.rows.push_back(ResultRow{t, t, t});
        run.rows.push_back(ResultRow{"a", "Passed", t});
        CalibrationItem item;
        item.label = t;
        item.value = t;
        run.items.push_back(item);
        unit.runs.push_back(run);
        ExpectNoMarkup(UnitPage(unit), "the unit page");

        Overview o;
        o.fromMs = Day();
        o.toMs = Day() + kDay;
        o.bucketMs = kHour;
        o.programs.push_back(ProgramYield{t, t, YieldCounts{}});
        o.buckets.push_back(YieldBucket{Day(), YieldCounts{}});
        o.pareto.push_back(FailureCause{t, 3, {FailureDetail{t, 3}}});
        // The overview is rendered with hostile program names, verbs and Pareto causes and
        // details.
        ExpectNoMarkup(OverviewPage(o, PeriodView{o.fromMs, o.toMs, true, ""}), "the overview");

        StationSummary s{station, 1, 1};
        RunSummary r;
        r.verb = t;
        r.station = station;
        std::vector<RunSummary> runs = {r};
        // The search page echoes its three query values and lists stations and runs, all carrying
        // the text.
        ExpectNoMarkup(SearchPage(t, t, t, {s}, &runs), "the search page");
        ExpectNoMarkup(ErrorPage(400, t), "an error page");
    }
    // All five special characters are replaced, including the single quote, which would otherwise
    // end an attribute in single quotes.
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&#39;&amp;", HtmlEscape("<a href=\"x\">'&"));
    // Space, &, =, ', " and < are each percent-encoded, so a value cannot break out of a query
    // string or an attribute.
    EXPECT_EQ("a%20b%26c%3D%27%22%3C", UrlEncode("a b&c='\"<"));
}

TEST(DashboardHtml, RowsAreColouredByTheirResult) {
    UnitHistory unit;
    unit.serial = 7;
    RunRecord run;
    run.verb = "qtest";
    // The last result holds a quote and an attribute. It must fall to the r-other class and not
    // add an attribute to the row.
    for (const char* result : {"Passed", "Warning", "Error", "Fatal", "Skipped", "Odd\" x=\"1"}) {
        run.rows.push_back(ResultRow{"t", result, "d"});
    }
    unit.runs.push_back(run);
    const std::string html = UnitPage(unit);
    for (const char* cls :
         {"r-passed", "r-warning", "r-error", "r-fatal", "r-skipped", "r-other"}) {
        // Each known result has its own class and any other text gets r-other.
        EXPECT_NE(std::string::npos, html.find(std::string("<tr class=\"") + cls + "\">")) << cls;
    }
    // The unit has non-passed rows, so its run shows the fail badge.
    EXPECT_NE(std::string::npos, html.find("badge fail"));
}

// Each hour's bar spans the chart, passed from below and failed above, and is
// labelled with the units it stands for: an hour where every unit failed is
// a full bar, not a line that looks idle.
TEST(DashboardHtml, YieldBarsShowTheUnitsTheyStandFor) {
    Overview o;
    o.fromMs = Day();
    o.toMs = Day() + 4 * kHour;
    o.bucketMs = kHour;
    struct Case {
        int64_t units;
        int64_t passed;
    } cases[] = {{5, 0}, {4, 1}, {3, 3}, {0, 0}};
    // Four hours: all 5 failed, 1 of 4 passed, all 3 passed, and an hour with no unit.
    for (const Case& c : cases) {
        YieldCounts counts;
        // All three counter pairs are set alike, so the bar's share does not depend on which
        // counter the page draws from.
        counts.runs = counts.unitsTested = counts.firstRuns = c.units;
        counts.runsPassed = counts.unitsPassed = counts.firstPassed = c.passed;
        o.buckets.push_back(
            YieldBucket{Day() + kHour * static_cast<int64_t>(o.buckets.size()), counts});
    }
    const std::string html = OverviewPage(o, PeriodView{o.fromMs, o.toMs, true, ""});
    double full = 0;
    for (const Case& c : cases) {
        const std::string mark = "data-units=\"" + std::to_string(c.units) + "\"";
        // Each bar's group is found by its data-units attribute, so the numbers are unique per
        // hour.
        const size_t start = html.find(mark);
        if (c.units == 0) {
            EXPECT_EQ(std::string::npos, start) << "an idle hour has no bar";
            continue;
        }
        ASSERT_NE(std::string::npos, start) << mark << "\n" << html;
        // The text from the mark to the group's closing </g> holds that bar's rectangles and its
        // label.
        const std::string group = html.substr(start, html.find("</g>", start) - start);
        double passed = 0, failed = 0;
        for (size_t at = group.find("<rect"); at != std::string::npos;
             at = group.find("<rect", at + 1)) {
            const size_t h = group.find("height=\"", at) + 8;
            // The 8 skips the text height=" to reach the number. Rectangles whose tag starts with
            // class "bar yield" are summed as passed and every other one as failed.
            const double height = std::stod(group.substr(h));
            (group.compare(at, 22, "<rect class=\"bar yield") == 0 ? passed : failed) += height;
        }
        // The first bar sets the full height; every other bar must match it within 0.2.
        if (full == 0) full = passed + failed;
        EXPECT_NEAR(full, passed + failed, 0.2) << group;
        // The passed part is its share of the full bar: for 4 units with 1 passed, a quarter.
        EXPECT_NEAR(full * static_cast<double>(c.passed) / static_cast<double>(c.units), passed,
                    0.2)
            << group;
        EXPECT_NE(std::string::npos, group.find(">" + std::to_string(c.units) + "</text>"))
            << group;
    }
    // A full bar over 100 shows the bars are drawn across the chart's height and are not tiny.
    EXPECT_GT(full, 100.0);
}

// A dashboard on a free loopback port over a database holding AddLineDay, on
// each database.
class DashboardHttpTest : public ::testing::TestWithParam<Backend> {
  protected:
    // Skips the test when the backend cannot be created. The data are written through a Store that
    // is closed again before the dashboard opens its own connection.
    void SetUp() override {
        QDTS_CREATE_OR_SKIP(database, GetParam());
        std::string error;
        std::unique_ptr<Store> store = Store::Open(database.target(), &error);
        ASSERT_TRUE(store && store->Migrate(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(AddLineDay(store.get()));
        StartOn(database.target());
    }
    // Stops any running dashboard first, so a test can restart it on another target or zone with a
    // fresh client.
    void StartOn(const std::string& target, const std::string& zone = "") {
        if (dashboard) dashboard->Stop();
        // Every line the dashboard logs is appended to log, for tests that check what was logged.
        dashboard.reset(new Dashboard(target, [this](const std::string& line) { log += line; }));
        dashboard->SetTimeZone(zone);
        std::string error;
        // Port 0 lets the system choose a free port, which port() then reports to the client.
        ASSERT_TRUE(dashboard->Listen("127.0.0.1", 0, &error)) << error;
        dashboard->Start();
        client.reset(new httplib::Client("127.0.0.1", dashboard->port()));
        client->set_read_timeout(10);
    }
    void TearDown() override {
        if (dashboard) dashboard->Stop();
    }

    TestDatabase database;
    std::string log;
    std::unique_ptr<Dashboard> dashboard;
    std::unique_ptr<httplib::Client> client;
};

TEST_P(DashboardHttpTest, DaysAndHoursOfTheLinesZone) {
    // Restarted with a zone, so "from" dates are read as local days and times.
    ASSERT_NO_FATAL_FAILURE(StartOn(database.target(), "Europe/Berlin"));
    struct Case {
        const char* path;
        size_t buckets;
        const char* from;
    };
    // Local days of 25, 23 and 24 hours, a three-day period in day buckets, and a start with a
    // time. 12:00 on 2026-10-25 is already in winter time, so it is 11:00Z, and with no "to" a
    // period of 24 hours follows.
    const Case cases[] = {
        {"/api/overview?from=2026-10-25", 25, "2026-10-24T22:00:00.000Z"},
        {"/api/overview?from=2026-03-29", 23, "2026-03-28T23:00:00.000Z"},
        {"/api/overview?from=2026-12-01", 24, "2026-11-30T23:00:00.000Z"},
        {"/api/overview?from=2026-10-24&to=2026-10-27", 3, "2026-10-23T22:00:00.000Z"},
        {"/api/overview?from=2026-10-25T12:00", 24, "2026-10-25T11:00:00.000Z"},
    };
    for (const Case& c : cases) {
        const httplib::Result result = client->Get(c.path);
        ASSERT_TRUE(result) << c.path;
        ASSERT_EQ(200, result->status) << c.path << ": " << result->body;
        const nlohmann::json json = nlohmann::json::parse(result->body);
        EXPECT_EQ(c.buckets, json["buckets"].size()) << c.path;
        EXPECT_EQ(c.from, json["from"]) << c.path;
        EXPECT_EQ("Europe/Berlin", json["timezone"]) << c.path;
    }
    // In December, Berlin is at +01:00, and the CSV writes the bucket start in local time with its
    // offset.
    const httplib::Result csv = client->Get("/api/overview.csv?from=2026-12-01");
    ASSERT_TRUE(csv);
    EXPECT_NE(csv->body.find("total,,2026-12-01T00:00:00.000+01:00,7,4,5,3,5,2,0.4000,"),
              std::string::npos)
        << csv->body;
    const httplib::Result page = client->Get("/?from=2026-10-25");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<h1>Overview 2026-10-25</h1>"), std::string::npos);
    EXPECT_NE(page->body.find("local time (Europe/Berlin)"), std::string::npos);
    const httplib::Result unit = client->Get("/unit/101");
    ASSERT_TRUE(unit);
    // The unit page shows times in the zone: 101's run at 02:00Z is 03:00 in Berlin.
    EXPECT_NE(unit->body.find("2026-12-01 03:00:00"), std::string::npos);  // 02:00 UTC
}

TEST_P(DashboardHttpTest, AnswersPagesApiAndBadRequests) {
    struct Case {
        const char* path;
        int status;
        const char* contains;
    };
    // Both spellings of one parameter are given, with empty values, and must not give 400.
    // /unit/0x65 is read as hex 101. Hourly buckets over six years are refused, and /api/runs
    // needs both ends and at most 31 days.
    const Case cases[] = {
        {"/", 200, "<h1>Overview"},
        {"/?from=2026-12-01", 200, "data-field=\"units-tested\">5<"},
        {"/?from=2026-12-01&to=2026-12-08", 200, "First-pass yield per day"},
        {"/?from=2026-12-01&to=2026-12-08&bucket=hour", 200, "First-pass yield per hour"},
        {"/?from=2026-12-01&from=&to=", 200, "<h1>Overview"},
        {"/?from=yesterday", 400, "from: expected YYYY-MM-DD"},
        {"/?from=2026-02-30", 400, "from: expected"},
        {"/?from=2026-12-02&to=2026-12-01", 400, "to must be later than from"},
        {"/?bucket=week", 400, "bucket: expected hour or day"},
        {"/?from=2020-01-01&to=2026-01-01&bucket=hour", 400, "use bucket=day"},
        {"/api/overview?from=2026-12-01", 200, "\"first_runs\": 5"},
        {"/api/overview?to=x", 400, "\"error\": \"to: expected"},
        {"/unit/101", 200, "<section class=\"run\""},
        {"/unit/0x65", 200, "<span id=\"serial\">101</span>"},
        {"/unit/12x", 400, "serial: expected a decimal number"},
        {"/unit/99999", 404, "no unit 99999 in the records"},
        {"/api/unit/101", 200, "\"serial\": 101"},
        {"/api/unit/99999", 404, "\"status\": 404"},
        {"/api/runs?from=2026-12-01&to=2026-12-02", 200, "\"verb\": \"cal\""},
        {"/api/runs?from=2026-12-01", 400, "from and to are both needed"},
        {"/api/runs?from=2026-01-01&to=2026-12-01", 400, "longer than 31 days"},
        {"/api/stations", 200, "\"uploads\": 10"},
        {"/?from=2026-12-01", 200, "href=\"/api/overview.csv?from=2026-12-01T00%3A00%3A00"},
        {"/api/overview.csv?from=2026-12-01", 200,
         "total,,2026-12-01T00:00:00.000+00:00,7,4,5,3,5,2,0.4000,"},
        {"/api/overview.csv?from=2026-12-01", 200, "failure,DIO,"},
        {"/api/unit/101.csv", 200, "run_id,received_utc,serial"},
        {"/api/unit/12x.csv", 400, "serial: expected"},
        {"/unit/101", 200, "href=\"/api/unit/101.csv\""},
        {"/stations?from=2026-12-01", 200, "data-field=\"units-tested\">5<"},
        {"/api/station-yields?from=2026-12-01", 200, "\"units_tested\": 5"},
        {"/api/station-yields.csv?from=2026-12-01", 200,
         "10.0.0.1,00001702,QDTestK5,7,4,5,3,5,2,0.4000,"},
        {"/api/station-yields?from=x", 400, "from: expected"},
        {"/live", 200, "<meta http-equiv=\"refresh\" content=\"5\">"},
        {"/live", 200, "No station is connected now."},
        {"/api/live", 200, "\"stations\": []"},
        {"/api/live.csv", 200, "address,program,version,jig_code,hello,serial"},
        {"/search", 200, "<table id=\"stations\">"},
        {"/search?program=QDTestK5&address=10.0.0.1", 200, "<table id=\"runs\">"},
        {"/search?serial=0x", 400, "serial: expected"},
        {"/static/dashboard.css", 200, "tr.r-fatal"},
        {"/no/such/page", 404, "no such page: /no/such/page"},
        {"/api/nothing", 404, "\"error\": \"no such page"},
    };
    // Each path is checked for its status and a fragment of its body. The first 2000 characters
    // are printed on a mismatch.
    for (const Case& c : cases) {
        httplib::Result result = client->Get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(c.status, result->status) << c.path;
        EXPECT_NE(std::string::npos, result->body.find(c.contains))
            << c.path << " lacks " << c.contains << ":\n"
            << result->body.substr(0, 2000);
        // Every answer, errors and the static file included, must carry a Content-Security-Policy
        // header.
        EXPECT_NE("", result->get_header_value("Content-Security-Policy")) << c.path;
    }
}

// A period of several pages of runs is written page by page and reads back as
// one JSON array holding every run once, in order, as the export has them.
TEST_P(DashboardHttpTest, RunsOfALongPeriodComeWholeAndInOrder) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(database.target(), &error);
    ASSERT_TRUE(store) << error;
    Uploads u(store.get());
    // 250 runs on 2026-12-11, 1 ms apart, each with a failed row, so the answer spans several
    // pages of runs.
    for (int i = 0; i < 250; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            u.Add(1000 + i, "qtest", {"A : Passed : ok", "B : Error : x"}, Day() + 10 * kDay + i));
    }
    std::vector<RunRecord> want;
    // The range [Day - kDay, Day + 30 kDay) covers AddLineDay's 10 runs, including the day-before
    // one and 105, plus the 250 new runs.
    ASSERT_TRUE(QueryRuns(store->db(), Day() - kDay, Day() + 30 * kDay, &want, &error)) << error;
    ASSERT_EQ(260u, want.size());
    // The same period as the dates 2026-11-30 to 2026-12-31.
    httplib::Result result = client->Get("/api/runs?from=2026-11-30&to=2026-12-31");
    ASSERT_TRUE(result);
    EXPECT_EQ(200, result->status);
    // Parsing without exceptions gives a discarded value on a broken body, so the array check
    // fails and shows the body's last 300 characters.
    const nlohmann::json got = nlohmann::json::parse(result->body, nullptr, false);
    ASSERT_TRUE(got.is_array()) << result->body.substr(result->body.size() - 300);
    EXPECT_EQ(nlohmann::json::parse(RunsJson(want)), got);
    // An empty period is an empty array.
    result = client->Get("/api/runs?from=2025-01-01&to=2025-01-02");
    ASSERT_TRUE(result);
    EXPECT_EQ(nlohmann::json::array(), nlohmann::json::parse(result->body, nullptr, false));
}

// Twenty clients that send their request a byte every few seconds hold no
// worker: the dashboard answers others at once and closes them in time.
TEST_P(DashboardHttpTest, SlowClientsDoNotStopTheDashboard) {
    // Each slow client sends only "G", the first byte of a request.
    std::vector<std::unique_ptr<LineClient>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.emplace_back(new LineClient);
        ASSERT_TRUE(slow.back()->Connect(dashboard->port()));
        ASSERT_TRUE(slow.back()->Send("G"));
    }
    std::atomic<bool> done{false};
    // One more byte each after 3 s: still not a whole request at the time-out
    // (nothing is sent after it, so that the answer is not lost to a reset).
    std::thread trickle([&] {
        // Waits up to 3 s in steps of 0.1 s; done cuts the wait short if the test ends early.
        for (int i = 0; i < 30 && !done; ++i) usleep(100000);
        for (auto& c : slow) c->Send("E");
    });
    // A 5 s read time-out on the normal client: its requests must be answered while the slow
    // clients are held.
    client->set_read_timeout(5);
    for (int i = 0; i < 3; ++i) {
        httplib::Result result = client->Get("/api/stations");
        ASSERT_TRUE(result) << "no answer while slow clients are connected";
        EXPECT_EQ(200, result->status);
        usleep(500000);
    }
    // Their requests are not whole within the time-out: answered 408 and closed.
    for (auto& c : slow) {
        std::string reply;
        // Up to 15 s for each slow client's answer, which must be 408 as its status line.
        EXPECT_TRUE(c->ReadLine(&reply, 15000));
        EXPECT_EQ("HTTP/1.1 408 Request Timeout\r\n", reply);
    }
    done = true;
    trickle.join();
}

TEST_P(DashboardHttpTest, ApiCarriesTheSameNumbersAsThePage) {
    httplib::Result result = client->Get("/api/overview?from=2026-12-01&to=2026-12-02");
    ASSERT_TRUE(result);
    const nlohmann::json j = nlohmann::json::parse(result->body);
    EXPECT_EQ(7, j["total"]["runs"]);
    EXPECT_EQ(3, j["total"]["units_passed"]);
    // First-pass yield of the period: 2 of 5 first runs passed, 0.4.
    EXPECT_DOUBLE_EQ(0.4, j["total"]["first_pass_yield"].get<double>());
    EXPECT_EQ("DIO", j["pareto"][0]["test"]);
    EXPECT_EQ(24u, j["buckets"].size());
    // Hour 00:00 has no first run, so its yield is null and not 0.
    EXPECT_EQ(nullptr, j["buckets"][0]["first_pass_yield"]);

    result = client->Get("/api/unit/101");
    ASSERT_TRUE(result);
    const nlohmann::json unit = nlohmann::json::parse(result->body);
    ASSERT_EQ(2u, unit["runs"].size());
    // 101's runs are oldest first, so its first run's first row is the DIO Error.
    EXPECT_EQ("Error", unit["runs"][0]["rows"][0]["result"]);
    // No serial allocation was stored for 101, so allocation is null.
    EXPECT_EQ(nullptr, unit["allocation"]);
}

TEST_P(DashboardHttpTest, SearchBySerialLeadsToTheUnit) {
    // Decimal, hex with 0x or 0X and leading zeros, and a value with spaces around it all lead to
    // 101. "6A" has a hex letter and is read as hex, 0x6A = 106.
    for (const char* query :
         {"serial=101", "serial=0x65", "serial=0X00000065", "serial=%20101%20", "serial=6A"}) {
        httplib::Result result = client->Get((std::string("/search?") + query).c_str());
        ASSERT_TRUE(result) << query;
        EXPECT_EQ(303, result->status) << query;
        EXPECT_EQ(query == std::string("serial=6A") ? "/unit/106" : "/unit/101",
                  result->get_header_value("Location"))
            << query;
    }
}

TEST_P(DashboardHttpTest, RefusesEveryWrite) {
    // POST, PUT and DELETE each get 405 with Allow naming only GET and HEAD.
    httplib::Result post = client->Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(405, post->status);
    EXPECT_EQ("GET, HEAD", post->get_header_value("Allow"));
    httplib::Result put = client->Put("/api/unit/101", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(405, put->status);
    httplib::Result del = client->Delete("/api/unit/101");
    ASSERT_TRUE(del);
    EXPECT_EQ(405, del->status);
    // A refused write leaves the dashboard answering normally.
    httplib::Result after = client->Get("/api/unit/101");
    ASSERT_TRUE(after);
    EXPECT_EQ(200, after->status);
}

TEST_P(DashboardHttpTest, ASecondDashboardCannotTakeTheSamePort) {
    // A second dashboard on the same database and port, with a log callback that drops every line.
    Dashboard second(database.target(), [](const std::string&) {});
    std::string error;
    EXPECT_FALSE(second.Listen("127.0.0.1", dashboard->port(), &error));
    EXPECT_NE(std::string::npos, error.find("cannot listen")) << error;
}

TEST_P(DashboardHttpTest, AnUnreachableDatabaseIsAnsweredNotFatal) {
    // Stopped before StartOn, which would also stop it.
    dashboard->Stop();
    // A path in a directory that does not exist, so the dashboard cannot open its database.
    ASSERT_NO_FATAL_FAILURE(StartOn("/nonexistent-directory/qdts.sqlite"));
    for (const char* path : {"/", "/api/overview", "/unit/1", "/search"}) {
        httplib::Result result = client->Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(503, result->status) << path;
        EXPECT_NE(std::string::npos, result->body.find("the database cannot be read")) << path;
    }
    // The failure is logged as well as answered.
    EXPECT_NE(std::string::npos, log.find("database"));
    // The static stylesheet needs no database and is still served with 200.
    httplib::Result css = client->Get("/static/dashboard.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(200, css->status);
}

QDTS_ON_BOTH_BACKENDS(DashboardHttpTest);

// A port no one listens on (taken from a probe that is closed again).
uint16_t FreePort() {
    // Port 0 picks a free port. The probe closes when it goes out of scope, after port() has been
    // read.
    Dashboard probe("/nonexistent-directory/x.sqlite", [](const std::string&) {});
    std::string error;
    EXPECT_TRUE(probe.Listen("127.0.0.1", 0, &error)) << error;
    return probe.port();
}

TEST(DashboardInServer, ServedBesideTheStationsAndNeverInTheirWay) {
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, Backend::kSqlite);
    // Both servers write to one log file, which is read at the end.
    const std::string log = database.dir() + "/server.log";
    {
        // The server's own dashboard, on the port of the setting.
        const uint16_t port = FreePort();
        ServerProcess server;
        // The stations listen on any free port, and the dashboard on the port from FreePort.
        ASSERT_TRUE(server.Start({"--data", database.dir(), "--listen", "127.0.0.1:0",
                                  "--dashboard", "127.0.0.1:" + std::to_string(port)},
                                 log));
        httplib::Client client("127.0.0.1", port);
        httplib::Result result = client.Get("/");
        ASSERT_TRUE(result);
        EXPECT_EQ(200, result->status);
        // SIGTERM must end the server with exit status 0.
        EXPECT_EQ(0, server.Kill(SIGTERM));
    }
    {
        // Its port taken: the stations are served all the same.
        Dashboard other(database.target(), [](const std::string&) {});
        std::string error;
        // other now holds a port, which the server is then told to use for its dashboard.
        ASSERT_TRUE(other.Listen("127.0.0.1", 0, &error)) << error;
        ServerProcess server;
        ASSERT_TRUE(server.Start({"--data", database.dir(), "--listen", "127.0.0.1:0",
                                  "--dashboard", "127.0.0.1:" + std::to_string(other.port())},
                                 log));
        LineClient station;
        ASSERT_TRUE(station.Connect(server.port()));
        std::string reply;
        // A station's ID request on the stations' port; "200" shows the stations are served
        // although the dashboard could not listen.
        ASSERT_TRUE(station.Request("ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4", &reply));
        EXPECT_EQ("200\r\n", reply);
        EXPECT_EQ(0, server.Kill(SIGTERM));
    }
    // The whole log is read to find the message saying the server went on without the dashboard.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("serving the stations without it")) << text.str();
}

}  // namespace
}  // namespace qdts
