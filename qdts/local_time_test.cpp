/*
 * Tests zone-name checks, Berlin conversions around the 2026 clock changes, hourly and daily
 * buckets on those days, chart labels and CSV export in a zone. Expected instants come from Utc,
 * which parses UTC text. The cases trace the skipped spring hour and repeated autumn hour through
 * each function.
 */
#include "qdts/local_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdts/config.h"
#include "qdts/dashboard_charts.h"
#include "qdts/report.h"

namespace qdts {
namespace {

constexpr int64_t kHour = 3600 * 1000LL;
const char* const kBerlin = "Europe/Berlin";

// A bad text fails the test but returns 0 and lets it continue.
int64_t Utc(const char* text) {
    int64_t ms = 0;
    EXPECT_TRUE(ParseUtc(text, &ms)) << text;
    return ms;
}

TEST(LocalTime, ZonesOfTheDatabaseOnly) {
    std::string error;
    EXPECT_TRUE(ValidTimeZone("", &error));
    EXPECT_TRUE(ValidTimeZone("UTC", &error));
    EXPECT_TRUE(ValidTimeZone(kBerlin, &error));
    // These fail as an unknown zone, a path with "..", an absolute path, a trailing space, and a
    // POSIX rule whose ',' and '.' are outside the allowed characters.
    for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC",
                            "Europe/Berlin ", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        error.clear();
        EXPECT_FALSE(ValidTimeZone(bad, &error)) << bad;
        EXPECT_NE(error.find("timezone"), std::string::npos) << bad;
    }
    ServerConfig config = DefaultConfig();
    EXPECT_TRUE(ApplyConfigText("timezone = Europe/Berlin\n", &config, &error)) << error;
    EXPECT_EQ(config.timeZone, kBerlin);
    // The setting is accepted only for a zone that exists.
    EXPECT_FALSE(ApplyConfigText("timezone = Europe/Nowhere\n", &config, &error));
}

TEST(LocalTime, ConvertsBothWaysAroundTheChanges) {
    // Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST (01:00 UTC); 2026-10-25
    // 03:00 CEST becomes 02:00 CET (01:00 UTC).
    const LocalTime winter = ToLocal(kBerlin, Utc("2026-03-29T00:59:59"));
    EXPECT_EQ(winter.hour, 1);
    EXPECT_EQ(winter.offsetSeconds, 3600);
    EXPECT_EQ(winter.abbreviation, "CET");
    const LocalTime summer = ToLocal(kBerlin, Utc("2026-03-29T01:00"));
    EXPECT_EQ(summer.hour, 3);
    EXPECT_EQ(summer.offsetSeconds, 7200);
    EXPECT_EQ(summer.abbreviation, "CEST");

    struct Case {
        int day, month, hour, minute;
        const char* utc;
    };
    // 02:30 on 29 March does not exist and is read at +1 as 01:30 UTC (03:30 CEST). 02:30 on 25
    // October occurs at 00:30 and 01:30 UTC; the first is expected. Midnight on 25 October is
    // still at +2, so 22:00 UTC the day before.
    const Case cases[] = {
        {29, 3, 1, 30, "2026-03-29T00:30"},   // before the gap
        {29, 3, 2, 30, "2026-03-29T01:30"},   // skipped: same distance after the change
        {29, 3, 3, 0, "2026-03-29T01:00"},    // the first time after the gap
        {25, 10, 2, 30, "2026-10-25T00:30"},  // repeated: the first of the two
        {25, 10, 3, 0, "2026-10-25T02:00"},
        {25, 10, 0, 0, "2026-10-24T22:00"},  // midnight, still summer time
        {26, 10, 0, 0, "2026-10-25T23:00"},  // midnight, winter time
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromLocal(kBerlin, 2026, c.month, c.day, c.hour, c.minute, 0), Utc(c.utc))
            << c.utc;
    }
    // With no zone there is no repeat: the wall time is the UTC time.
    EXPECT_EQ(FromLocal("", 2026, 10, 25, 2, 30, 0), Utc("2026-10-25T02:30"));
    int64_t ms = 0;
    EXPECT_TRUE(ParseLocal(kBerlin, "2026-10-25", &ms));
    EXPECT_EQ(ms, Utc("2026-10-24T22:00"));
    // An impossible date is rejected rather than rolled into March.
    EXPECT_FALSE(ParseLocal(kBerlin, "2026-02-30", &ms));

    // Both instants read 02:30 locally; only the offset tells them apart. The added 5 ms shows as
    // .005.
    EXPECT_EQ(LocalIsoText(kBerlin, Utc("2026-10-25T00:30") + 5), "2026-10-25T02:30:00.005+02:00");
    EXPECT_EQ(LocalIsoText(kBerlin, Utc("2026-10-25T01:30")), "2026-10-25T02:30:00.000+01:00");
    EXPECT_EQ(LocalIsoText("", Utc("2026-10-25T01:30")), "2026-10-25T01:30:00.000+00:00");
    // Kolkata is +05:30, so 01:30 UTC reads 07:00.
    EXPECT_EQ(LocalTimeText("Asia/Kolkata", Utc("2026-10-25T01:30")), "2026-10-25 07:00:00");
    EXPECT_EQ(OffsetText(-12600), "-03:30");
}

// The hours of a local day as the charts label them.
std::vector<std::string> Hours(const std::string& zone, const char* day) {
    int64_t from = 0;
    EXPECT_TRUE(ParseLocal(zone, day, &from));
    // 36 hours on lands inside the next local day whatever its length: for 29 March, from is 23:00
    // UTC on the 28th, from + 36h is 13:00 CEST on the 30th, and its day start gives a 23-hour
    // span.
    const int64_t to = LocalDayStart(zone, from + 36 * kHour);
    std::vector<std::string> hours;
    for (int64_t start : LocalBucketStarts(zone, from, to, true)) {
        const LocalTime t = ToLocal(zone, start);
        EXPECT_EQ(t.minute, 0);
        hours.push_back(std::to_string(t.hour) + " " + t.abbreviation);
    }
    return hours;
}

TEST(LocalTime, HoursOfTheDaysTheClocksChange) {
    const std::vector<std::string> spring = Hours(kBerlin, "2026-03-29");
    // The skipped 02:00 leaves 23 starts; index 2 jumps from 1 CET to 3 CEST.
    ASSERT_EQ(spring.size(), 23u);
    EXPECT_EQ(spring[1], "1 CET");
    EXPECT_EQ(spring[2], "3 CEST");
    EXPECT_EQ(spring.back(), "23 CEST");

    const std::vector<std::string> autumn = Hours(kBerlin, "2026-10-25");
    // Hour 2 appears twice, first at CEST, then at CET.
    ASSERT_EQ(autumn.size(), 25u);
    EXPECT_EQ(autumn[2], "2 CEST");
    EXPECT_EQ(autumn[3], "2 CET");  // the repeated hour, told apart
    EXPECT_EQ(autumn[4], "3 CET");

    EXPECT_EQ(Hours(kBerlin, "2026-07-01").size(), 24u);
    EXPECT_EQ(Hours("", "2026-03-29").size(), 24u);
    // Half-hour offsets: the local hours start at half past UTC hours.
    const std::vector<std::string> kolkata = Hours("Asia/Kolkata", "2026-03-29");
    EXPECT_EQ(kolkata.size(), 24u);
}

TEST(LocalTime, DaysAcrossTheChanges) {
    int64_t from = 0;
    int64_t to = 0;
    ASSERT_TRUE(ParseLocal(kBerlin, "2026-03-28", &from));
    ASSERT_TRUE(ParseLocal(kBerlin, "2026-04-01", &to));
    const std::vector<int64_t> days = LocalBucketStarts(kBerlin, from, to, false);
    // Starts for 28, 29, 30 and 31 March; 29 March midnight CET is 23:00 UTC, and 31 March
    // midnight CEST is 22:00 UTC, 23 hours after plus a day.
    ASSERT_EQ(days.size(), 4u);
    EXPECT_EQ(days[1], Utc("2026-03-28T23:00"));
    EXPECT_EQ(days[2] - days[1], 23 * kHour);
    EXPECT_EQ(days[3], Utc("2026-03-30T22:00"));
    ASSERT_TRUE(ParseLocal(kBerlin, "2026-10-25", &from));
    ASSERT_TRUE(ParseLocal(kBerlin, "2026-10-27", &to));
    const std::vector<int64_t> autumn = LocalBucketStarts(kBerlin, from, to, false);
    ASSERT_EQ(autumn.size(), 2u);
    // 25 October runs 25 hours, so the 27th's bound leaves only two starts.
    EXPECT_EQ(autumn[1] - autumn[0], 25 * kHour);
    // 23:30 UTC on the 25th is 00:30 CET on the 26th, whose day began at 23:00 UTC.
    EXPECT_EQ(LocalDayStart(kBerlin, Utc("2026-10-25T23:30")), Utc("2026-10-25T23:00"));
}

TEST(LocalTime, ChartShowsTheRepeatedHourTwice) {
    Overview overview;
    overview.zone = kBerlin;
    int64_t from = 0;
    ASSERT_TRUE(ParseLocal(kBerlin, "2026-10-25", &from));
    // 25 hours from midnight ends exactly at the next midnight on this day, giving one bucket per
    // local hour.
    for (int64_t start : LocalBucketStarts(kBerlin, from, from + 25 * kHour, true)) {
        overview.buckets.push_back(YieldBucket{start, YieldCounts{}});
    }
    const std::string svg = YieldChart(overview, true).str();
    // Every third label is drawn for 25 buckets: the second 02:00 (bucket 3) carries its zone.
    EXPECT_NE(svg.find(">02:00 CET<"), std::string::npos);
    EXPECT_EQ(svg.find(">02:00<"), std::string::npos);
}

TEST(LocalTime, ExportInTheZone) {
    RunRecord run;
    run.id = 7;
    run.serial = 450010123;
    run.verb = "qtest";
    // 01:30 UTC is the second 02:30 of that night, so the export must show +01:00.
    run.receivedMs = Utc("2026-10-25T01:30");
    run.rows.push_back(ResultRow{"=cmd", "Passed", ""});
    const std::string local = RunsCsv({run}, kBerlin);
    // With a zone, the time column is named received_local.
    EXPECT_EQ(local.rfind("run_id,received_local,", 0), 0u);
    EXPECT_NE(local.find("7,2026-10-25T02:30:00.000+01:00,450010123,"), std::string::npos);
    EXPECT_NE(local.find(",'=cmd,"), std::string::npos);  // still neutralised
    // Without a zone, times stay UTC with a Z suffix under received_utc.
    const std::string utc = RunsCsv({run});
    EXPECT_EQ(utc.rfind("run_id,received_utc,", 0), 0u);
    EXPECT_NE(utc.find("7,2026-10-25T01:30:00.000Z,"), std::string::npos);
}

}  // namespace
}  // namespace qdts
