// Dashboard figures: the time of the overview page (the whole HTTP answer, as
// a browser waits for it) on an SQLite database holding 100,000 results runs
// spread over 100 days (1,000 a day, 20 or 30 rows each, about 8% failing and
// retested), median and p99 for today (the default page), the last 7 days,
// the last 30 days and all 100 days. Goal: the default page under 200 ms.
//   dashboard_bench [RUNS] [REQUESTS]   (QDTS_BENCH_KEEP=1 keeps the database)
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qdts/dashboard.h"
#include "qdts/dashboard_queries.h"
#include "qdts/report.h"
#include "qdts/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
constexpr int kDays = 100;

const char* const kTests[] = {
    "QDtestK5 Version",
    "Open Dravlek",
    "Firmware Version",
    "Hardware Version",
    "Read Config File",
    "Connect to QDTest Server",
    "Check SD Card",
    "Recovery Version",
    "Serial Number",
    "Ethernet MAC",
    "Check Calibration",
    "System Time",
    "Startup DAQ Settings",
    "Device Name",
    "Temperature Sensor",
    "DIO Short Test",
    "WiFi Test",
    "Ethernet test",
    "AIn Noise (16b counts)",
    "Vs and Current",
    "Vmux",
    "DIO Jig Test",
    "DAC Test",
    "Calibrate",
    "Reset",
    "Test AIn Accuracy",
    "Save Manufacturing Info",
    "Report Calibraion",
    "Update Calibration Log",
    "Load Recovery Image",
};
// The tests that fail now and then, most often the first.
const int kFailing[] = {15, 18, 16, 17, 14, 25};

bool Fill(qdts::Store* store, int runs, int64_t today, std::string* error) {
    // Loading speed only: the figures are of reading.
    if (!store->db()->Exec("PRAGMA synchronous = OFF", {}, error)) return false;
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> uniform(0, 1);
    const int perDay = runs / kDays;
    const qdts::StationInfo functional{"10.0.1.11", "QDTestK5", "0.65", 5890};
    const qdts::StationInfo calibration{"10.0.1.12", "QDTestK5", "0.65", 5890};
    uint64_t serial = 450010002;
    int stored = 0;
    std::unique_ptr<qdts::Transaction> batch;
    for (int day = 0; day < kDays && stored < runs; ++day) {
        const int64_t dayMs = today - static_cast<int64_t>(kDays - 1 - day) * kDayMs;
        uint64_t retest = 0;
        for (int i = 0; i < perDay && stored < runs; ++i, ++stored) {
            if (stored % 5000 == 0) {
                if (batch && !batch->Commit(error)) return false;
                batch.reset(new qdts::Transaction(store->db()));
                if (!batch->BeginWrite(error)) return false;
            }
            const bool cal = uniform(random) < 0.3;
            qdts::Upload upload;
            upload.verb = cal ? "test" : "qtest";
            // A unit that failed is retested by the next run.
            upload.serial = retest != 0 ? retest : serial++;
            const bool fails = retest == 0 && uniform(random) < 0.08;
            retest = fails ? upload.serial : 0;
            const int rows = cal ? 30 : 20;
            // A failing run fails one test (of a few, the first most often) at its place.
            const int failing =
                fails ? kFailing[static_cast<int>(uniform(random) * uniform(random) * 6)] : -1;
            for (int r = 0; r < rows; ++r) {
                if (fails && r == failing % rows) {
                    upload.items.push_back(std::string(kTests[failing]) + " : Error : reading " +
                                           std::to_string(static_cast<int>(uniform(random) * 4)));
                } else {
                    upload.items.push_back(std::string(kTests[r]) + " : Passed : ok " +
                                           std::to_string(r));
                }
            }
            const int64_t at = dayMs + static_cast<int64_t>(i) * (kDayMs / perDay);
            if (!store->SaveUpload(cal ? calibration : functional, upload, "qtest {...}", at, {},
                                   error)) {
                return false;
            }
        }
    }
    return !batch || batch->Commit(error);
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    char pattern[] = "/tmp/qdts-dashboard-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    const std::string target = dir + "/qdts.sqlite";
    const int64_t today = qdts::NowMs() / kDayMs * kDayMs;

    std::string error;
    std::unique_ptr<qdts::Store> store = qdts::Store::Open(target, &error);
    const Clock::time_point fillStart = Clock::now();
    if (!store || !store->Migrate(&error) || !Fill(store.get(), runs, today, &error)) {
        std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
        return 1;
    }
    store.reset();
    std::printf("stored %d runs over %d days in %.1f s\n", runs, kDays,
                std::chrono::duration<double>(Clock::now() - fillStart).count());

    qdts::Dashboard dashboard(
        target, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!dashboard.Listen("127.0.0.1", 0, &error)) {
        std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
        return 1;
    }
    dashboard.Start();
    httplib::Client client("127.0.0.1", dashboard.port());
    client.set_read_timeout(60);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);

    struct Case {
        const char* name;
        int days;
        const char* bucket;
    };
    const Case cases[] = {
        {"today (default page)", 1, "hour"},
        {"last 7 days", 7, "day"},
        {"last 30 days", 30, "day"},
        {"all 100 days", 100, "day"},
    };
    std::printf("overview page, %d requests each:\n", requests);
    int status = 0;
    for (const Case& c : cases) {
        const std::string path =
            "/?from=" + qdts::UtcText(today - (c.days - 1) * kDayMs).substr(0, 10) +
            "&to=" + qdts::UtcText(today + kDayMs).substr(0, 10) + "&bucket=" + c.bucket;
        std::vector<double> ms;
        size_t bytes = 0;
        for (int i = 0; i < requests; ++i) {
            const Clock::time_point start = Clock::now();
            httplib::Result result = client.Get(path.c_str());
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!result || result->status != 200) {
                std::fprintf(stderr, "dashboard_bench: %s failed\n", path.c_str());
                status = 1;
                break;
            }
            bytes = result->body.size();
        }
        std::printf("  %-22s median %7.1f ms  p99 %7.1f ms  (%zu bytes)\n", c.name,
                    Percentile(ms, 0.5), Percentile(ms, 0.99), bytes);
    }
    dashboard.Stop();

    // The summary alone (no HTTP, no HTML) over all 100 days: how much of the
    // page time is the database.
    std::unique_ptr<qdts::Db> db = qdts::OpenDatabase(target, &error);
    std::vector<double> ms;
    for (int i = 0; db && i < std::max(1, requests / 5); ++i) {
        qdts::Overview overview;
        const Clock::time_point start = Clock::now();
        if (!qdts::QueryOverview(db.get(), today - (kDays - 1) * kDayMs, today + kDayMs, kDayMs, 10,
                                 3, &overview, &error)) {
            std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
            status = 1;
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (!ms.empty()) {
        std::printf("  %-22s median %7.1f ms  p99 %7.1f ms\n", "100 days, query only",
                    Percentile(ms, 0.5), Percentile(ms, 0.99));
    }
    if (std::getenv("QDTS_BENCH_KEEP") != nullptr) {
        std::printf("database kept: %s\n", target.c_str());
    } else {
        const std::string clean = "rm -rf '" + dir + "'";
        if (std::system(clean.c_str()) != 0) status = 1;
    }
    return status;
}
