// The overview's drift flags kept between requests are always those read
// anew from the stored points: after new runs, and after a point that the
// runs read since did not bring (a transaction that committed out of order).
#include "qdts/drift_flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "qdts/report.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

constexpr int64_t kMinute = 60 * 1000LL;
constexpr const char* kName = "HS 10.0V PSlope";

class DriftCacheTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        ASSERT_TRUE(ParseUtc("2026-12-01", &day));
    }

    // A calibration upload whose slope is value, at minute of the day.
    void Save(const char* station, uint64_t serial, double value, int64_t minute) {
        char item[80];
        std::snprintf(item, sizeof item, "%s:%.6f", kName, value);
        std::string error;
        ASSERT_TRUE(store->SaveUpload(StationInfo{station, "QDTestK5", "0.65", 5890},
                                      Upload{"cal", serial, {item}}, "cal {...}",
                                      day + minute * kMinute, {}, &error))
            << error;
    }

    // The flags as text, to compare a cache's with those read anew.
    std::vector<std::string> Text(const std::vector<DriftFlag>& flags) {
        std::vector<std::string> out;
        out.reserve(flags.size());
        for (const DriftFlag& f : flags) {
            out.push_back(f.name + "|" + f.station + "|" + RunRuleText(f.rule) + "|" +
                          std::to_string(f.sinceMs) + "|" + std::to_string(f.sinceSerial));
        }
        return out;
    }
    std::vector<std::string> Kept(DriftCache* cache) {
        std::vector<DriftFlag> flags;
        std::string error;
        EXPECT_TRUE(cache->Flags(store->db(), day, day + 24 * 60 * kMinute, &flags, &error))
            << error;
        return Text(flags);
    }
    std::vector<std::string> Anew() {
        std::vector<DriftFlag> flags;
        std::string error;
        EXPECT_TRUE(QueryDriftFlags(store->db(), day, day + 24 * 60 * kMinute, &flags, &error))
            << error;
        return Text(flags);
    }

    int64_t day = 0;
};

TEST_P(DriftCacheTest, KeptFlagsEqualTheFlagsReadAnew) {
    // A margin of no ids: only the runs above the highest held are read again.
    DriftCache cache(4, 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_NO_FATAL_FAILURE(Save("10.0.0.1", 100 + i, 1.0 + 0.002 * (i % 2), i));
        ASSERT_NO_FATAL_FAILURE(Save("10.0.0.2", 200 + i, 2.0 + 0.002 * (i % 2), i));
    }
    EXPECT_TRUE(Kept(&cache).empty());
    EXPECT_TRUE(Anew().empty());

    // Units whose slope grows on one station: flagged at the next look.
    for (int i = 0; i < 6; ++i) {
        ASSERT_NO_FATAL_FAILURE(Save("10.0.0.1", 110 + i, 1.004 + 0.003 * i, 20 + i));
    }
    const std::vector<std::string> anew = Anew();
    ASSERT_EQ(1u, anew.size());
    EXPECT_EQ(anew, Kept(&cache));

    // A point stored under a run below those held (as when a transaction with
    // an earlier id commits late): the count of the window's points differs,
    // and the window is read again whole. A far value on the steady station.
    std::vector<SqlRow> rows;
    std::string error;
    ASSERT_TRUE(store->db()->Exec("SELECT MIN(run_id) FROM measurements", {}, &rows, &error))
        << error;
    ASSERT_TRUE(store->db()->Exec(
        "INSERT INTO measurements (run_id, position, serial, station_address, received_ms, name,"
        " value, unit, low, high) VALUES (?, 99, 299, '10.0.0.2', ?, ?, 2.5, '', NULL, NULL)",
        {SqlValue::Int(CellInt(rows[0][0])), SqlValue::Int(day + 30 * kMinute),
         SqlValue::Text(kName)},
        &error))
        << error;
    const std::vector<std::string> later = Anew();
    ASSERT_EQ(2u, later.size());
    EXPECT_EQ(later, Kept(&cache));

    // A cache with the usual margin gives the same.
    DriftCache usual;
    EXPECT_EQ(later, Kept(&usual));
    EXPECT_EQ(later, Kept(&usual));
}

QDTS_ON_BOTH_BACKENDS(DriftCacheTest);

}  // namespace
}  // namespace qdts
