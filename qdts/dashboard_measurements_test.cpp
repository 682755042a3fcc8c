// The measurement pages and their API: a series that drifts is flagged on the
// overview with its station and since when, a steady one is not; the list,
// one measurement's charts, Cpk against the stated limits, the downloads, and
// names from the stations shown as text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "qdts/dashboard.h"
#include "qdts/report.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

// One hour in milliseconds; the literal's LL keeps the arithmetic 64-bit.
constexpr int64_t kHour = 3600 * 1000LL;
constexpr const char* kDrifting = "10.0.0.1";
constexpr const char* kSteady = "10.0.0.2";

// Midnight UTC of 2026-12-01 in milliseconds; if parsing fails, the failure is recorded and the
// result is 0.
int64_t Day() {
    int64_t ms = 0;
    EXPECT_TRUE(ParseUtc("2026-12-01", &ms));
    return ms;
}

class DashboardMeasurementsTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        QDTS_CREATE_OR_SKIP(database, GetParam());
        std::string error;
        std::unique_ptr<Store> store = Store::Open(database.target(), &error);
        ASSERT_TRUE(store && store->Migrate(&error)) << error;
        // Ten units a station: the slope of one station grows by a step per
        // unit from 01:00; the other's alternates about its mean.
        for (int i = 0; i < 10; ++i) {
            // Unit i is saved at (i + 1) hours, from 01:00 to 10:00.
            const int64_t at = Day() + (i + 1) * kHour;
            char drifting[80];
            char steady[80];
            // The drifting slope runs 1.000, 1.001, ... 1.009.
            std::snprintf(drifting, sizeof drifting, "HS 10.0V PSlope:%.6f", 1.0 + 0.001 * i);
            // The steady slope alternates 1.000 and 1.002.
            std::snprintf(steady, sizeof steady, "HS 10.0V PSlope:%.6f", 1.0 + 0.002 * (i % 2));
            ASSERT_NO_FATAL_FAILURE(
                Save(store.get(), kDrifting, 100 + i, "cal", {drifting, "<b>Odd</b>:1"}, at));
            // The steady station and its test upload are saved one and two ms later, so no two
            // saves share a time.
            ASSERT_NO_FATAL_FAILURE(Save(store.get(), kSteady, 200 + i, "cal", {steady}, at + 1));
            char vs[80];
            std::snprintf(vs, sizeof vs, "Vs and Current : Passed : Vs: %.3fV, Is: 0.140A",
                          5.0 + 0.01 * (i % 3));
            ASSERT_NO_FATAL_FAILURE(Save(store.get(), kSteady, 200 + i, "test", {vs}, at + 2));
        }
        // No users are set, so requests need no login.
        dashboard.reset(new Dashboard(database.target(), [](const std::string&) {}));
        ASSERT_TRUE(dashboard->Listen("127.0.0.1", 0, &error)) << error;
        dashboard->Start();
        client.reset(new httplib::Client("127.0.0.1", dashboard->port()));
        client->set_read_timeout(10);
    }
    void TearDown() override {
        if (dashboard) dashboard->Stop();
    }

    static void Save(Store* store, const char* address, uint64_t serial, const std::string& verb,
                     std::vector<std::string> items, int64_t ms) {
        const StationInfo station{address, "QDTestK5", "0.65", 5890};
        std::string error;
        ASSERT_TRUE(store->SaveUpload(station, Upload{verb, serial, std::move(items)},
                                      verb + " {...}", ms, {}, &error))
            << error;
    }

    httplib::Result Get(const std::string& path) {
        httplib::Result result = client->Get(path);
        EXPECT_TRUE(result) << path;
        return result;
    }
    nlohmann::json Json(const std::string& path) {
        const httplib::Result result = Get(path);
        // With no answer, the result is null JSON; a body that is not JSON makes parse throw.
        if (!result) return nullptr;
        EXPECT_EQ(200, result->status) << path << ": " << result->body;
        return nlohmann::json::parse(result->body);
    }

    TestDatabase database;
    std::unique_ptr<Dashboard> dashboard;
    std::unique_ptr<httplib::Client> client;
};

TEST_P(DashboardMeasurementsTest, ADriftingSeriesIsFlaggedWithItsStationAndSinceWhen) {
    const nlohmann::json overview = Json("/api/overview?from=2026-12-01");
    ASSERT_EQ(1u, overview["drift"].size()) << overview["drift"].dump();
    EXPECT_EQ("HS 10.0V PSlope", overview["drift"][0]["name"]);
    EXPECT_EQ(kDrifting, overview["drift"][0]["station"]);
    // The first unit already lies beyond the limits of the drifting series.
    EXPECT_EQ("2026-12-01T01:00:00.000Z", overview["drift"][0]["since"]);
    // Serial 100 is the drifting station's first unit.
    EXPECT_EQ(100, overview["drift"][0]["since_serial"]);

    const httplib::Result page = Get("/?from=2026-12-01");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("HS 10.0V PSlope on station 10.0.0.1 drifting since 2026-12-01 "
                              "01:00"),
              std::string::npos);
    // Spaces in the link are percent-encoded as %20, and '&' is written as &amp; in HTML.
    EXPECT_NE(page->body.find("href=\"/measurement?name=HS%2010.0V%20PSlope&amp;station=10.0.0.1"),
              std::string::npos);
    // Another day: nothing to flag.
    EXPECT_TRUE(Json("/api/overview?from=2026-12-02")["drift"].empty());
}

TEST_P(DashboardMeasurementsTest, ListAndMeasurementPagesWithTheirDownloads) {
    const nlohmann::json list = Json("/api/measurements?from=2026-12-01");
    // Per name and station: the slope on both, the hostile name, Vs and Is.
    ASSERT_EQ(5u, list["measurements"].size()) << list.dump();
    const nlohmann::json one = Json("/api/measurements?from=2026-12-01&station=10.0.0.2");
    ASSERT_EQ(3u, one["measurements"].size());

    const nlohmann::json vs =
        Json("/api/measurement?name=Supply%20Vs&station=10.0.0.2&from=2026-12-01");
    EXPECT_EQ(10, vs["count"]);
    EXPECT_EQ(4.2, vs["low"]);
    EXPECT_EQ(5.5, vs["high"]);
    EXPECT_EQ("V", vs["unit"]);
    // Values 5.00, 5.01, 5.02 repeating: mean 5.009, moving ranges 0.01, 0.01, 0.02 ...
    const double mean = vs["mean"];
    const double sigma = vs["sigma"];
    EXPECT_NEAR(5.009, mean, 1e-9);
    EXPECT_NEAR((6 * 0.01 + 3 * 0.02) / 9 / 1.128, sigma, 1e-9);
    // The upper limit is nearer (5.5 − 5.009 = 0.491, against 0.809 down to 4.2), so it sets the
    // Cpk.
    EXPECT_NEAR((5.5 - mean) / (3 * sigma), vs["cpk"].get<double>(), 1e-9);
    ASSERT_EQ(10u, vs["points"].size());
    EXPECT_EQ(200, vs["points"][0]["serial"]);

    const httplib::Result page =
        Get("/measurement?name=HS%2010.0V%20PSlope&station=10.0.0.1&from=2026-12-01");
    ASSERT_TRUE(page);
    ASSERT_EQ(200, page->status);
    for (const char* part : {"id=\"control-chart\"", "class=\"point beyond\"", "id=\"histogram\"",
                             "class=\"control-limit\"", "a point beyond 3 sigma",
                             "href=\"/api/measurement.csv?name=HS%2010.0V%20PSlope"}) {
        EXPECT_NE(page->body.find(part), std::string::npos) << part;
    }
    const httplib::Result csv =
        Get("/api/measurement.csv?name=HS%2010.0V%20PSlope&from=2026-12-01");
    ASSERT_TRUE(csv);
    // The CSV header must start at offset 0.
    EXPECT_EQ(0u, csv->body.find("time,serial,station,run_id,name,value,unit,low,high\n"));
    // The header plus 10 rows for each of the two stations, because no station was given: 21
    // lines.
    EXPECT_EQ(21, std::count(csv->body.begin(), csv->body.end(), '\n'));  // both stations

    // A name a station sent is text on every page.
    for (const std::string path : {"/measurements?from=2026-12-01",
                                   "/measurement?name=%3Cb%3EOdd%3C%2Fb%3E&from=2026-12-01"}) {
        const httplib::Result hostile = Get(path);
        ASSERT_TRUE(hostile);
        EXPECT_EQ(std::string::npos, hostile->body.find("<b>Odd")) << path;
        EXPECT_NE(std::string::npos, hostile->body.find("&lt;b&gt;Odd")) << path;
    }
    // A measurement request with no name is answered 400.
    const httplib::Result noName = Get("/api/measurement?from=2026-12-01");
    ASSERT_TRUE(noName);
    EXPECT_EQ(400, noName->status);
    const httplib::Result empty = Get("/measurement?name=Nothing&from=2026-12-01");
    ASSERT_TRUE(empty);
    // A name with no data shows an empty-period message instead of charts.
    EXPECT_NE(empty->body.find("No points in this period."), std::string::npos);
}

// Runs every test of the suite on both database backends.
QDTS_ON_BOTH_BACKENDS(DashboardMeasurementsTest);

}  // namespace
}  // namespace qdts
