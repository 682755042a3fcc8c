// Dashboard figures: the time of the overview page (the whole HTTP answer, as
// a browser waits for it) on an SQLite database holding 100,000 results runs
// spread over 100 days (1,000 a day, 20 or 30 rows each, about 8% failing and
// retested), median and p99 for today (the default page), the last 7 days,
// the last 30 days and all 100 days. Goal: the default page under 200 ms.
// Then the dashboard under load: qdts-server (beside this program, or the one
// QDTS_BENCH_SERVER names) on that database, 8 clients pulling the largest
// answer /api/runs allows (31 days) twice each while 8 stations request
// serial numbers: the server's peak RSS and the stations' serial latency,
// alone and during the pulls. It binds 127.0.0.1:5001 and :5080 (run it in a
// network namespace of its own).
//   dashboard_bench [RUNS] [REQUESTS]   (QDTS_BENCH_KEEP=1 keeps the database)
//   dashboard_bench --load-only DIR     (the load figures on a kept database)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/qdts_line_client.h"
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

constexpr uint16_t kStationPort = 5001;
constexpr uint16_t kDashboardPort = 5080;

// A /proc/PID/status figure in kB ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}

// One GET read to its end and thrown away (the client keeps no body): the
// bytes received, the status line's code.
size_t Pull(const std::string& path, int* status) {
    const int fd = ConnectLoopback(kDashboardPort);
    *status = 0;
    if (fd < 0) return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (total == 0 && n > 12) *status = std::atoi(buffer + 9);
        total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
}

// 8 stations requesting serials for the given time: each one's latencies.
std::vector<double> SerialLatencies(const std::atomic<bool>& stop, int stations) {
    std::mutex mutex;
    std::vector<double> ms;
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s) {
        threads.emplace_back([&] {
            const int fd = ConnectLoopback(kStationPort);
            if (fd < 0 ||
                Exchange(fd, "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n") != "200\r\n") {
                if (fd >= 0) close(fd);
                return;
            }
            std::vector<double> mine;
            while (!stop) {
                const Clock::time_point start = Clock::now();
                if (Exchange(fd, "serial\r\n").rfind("200 0x", 0) != 0) break;
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            ms.insert(ms.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& t : threads) t.join();
    return ms;
}

int LoadFigures(const std::string& dir, const std::string& program, int64_t today) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string log = dir + "/server.log";
        if (freopen(log.c_str(), "w", stderr) == nullptr ||
            freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(126);
        }
        execl(program.c_str(), program.c_str(), "--data", dir.c_str(), "--listen", "127.0.0.1:5001",
              "--dashboard", "127.0.0.1:5080", static_cast<char*>(nullptr));
        _exit(127);
    }
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        usleep(100000);
        fd = ConnectLoopback(kDashboardPort);
    }
    if (fd < 0) {
        std::fprintf(stderr, "dashboard_bench: %s did not start\n", program.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    close(fd);
    const long startKb = StatusKb(pid, "VmRSS");
    constexpr int kStations = 8;
    constexpr int kPullers = 8;
    constexpr int kPullsEach = 2;
    auto timed = [&](bool pulling, double* seconds, size_t* bytes, int* failed, long* peakKb) {
        std::atomic<bool> stop{false};
        std::vector<double> ms;
        std::thread stations([&] { ms = SerialLatencies(stop, kStations); });
        std::atomic<long> peak{0};
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak.load(), StatusKb(pid, "VmRSS"));
                usleep(20000);
            }
        });
        const Clock::time_point start = Clock::now();
        if (pulling) {
            const std::string path =
                "/api/runs?from=" + qdts::UtcText(today - 30 * kDayMs).substr(0, 10) +
                "&to=" + qdts::UtcText(today + kDayMs).substr(0, 10);
            std::vector<std::thread> pullers;
            std::atomic<size_t> total{0};
            std::atomic<int> bad{0};
            for (int p = 0; p < kPullers; ++p) {
                pullers.emplace_back([&] {
                    for (int i = 0; i < kPullsEach; ++i) {
                        int status = 0;
                        total += Pull(path, &status);
                        if (status != 200) ++bad;
                    }
                });
            }
            for (std::thread& t : pullers) t.join();
            *bytes = total / (kPullers * kPullsEach);
            *failed = bad;
        } else {
            usleep(3000000);
        }
        *seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        stations.join();
        sampling = false;
        sampler.join();
        *peakKb = peak;
        return ms;
    };
    double seconds = 0;
    size_t bytes = 0;
    int failed = 0;
    long peakKb = 0;
    const std::vector<double> alone = timed(false, &seconds, &bytes, &failed, &peakKb);
    const std::vector<double> loaded = timed(true, &seconds, &bytes, &failed, &peakKb);
    const long hwmKb = StatusKb(pid, "VmHWM");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf("under load (%s):\n", program.c_str());
    std::printf(
        "  %d clients x %d pulls of /api/runs for 31 days: %zu bytes each, %d not 200,"
        " %.1f s in all\n",
        kPullers, kPullsEach, bytes, failed, seconds);
    std::printf("  server RSS: %.1f MB at start, peak %.1f MB during the pulls (VmHWM %.1f MB)\n",
                startKb / 1024.0, peakKb / 1024.0, hwmKb / 1024.0);
    if (!alone.empty() && !loaded.empty()) {
        std::printf("  serial, %d stations alone:        median %6.2f ms  p99 %7.2f ms (%zu)\n",
                    kStations, Percentile(alone, 0.5), Percentile(alone, 0.99), alone.size());
        std::printf("  serial, %d stations during pulls: median %6.2f ms  p99 %7.2f ms (%zu)\n",
                    kStations, Percentile(loaded, 0.5), Percentile(loaded, 0.99), loaded.size());
    }
    return alone.empty() || loaded.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = std::string(argv[0]);
    program = program.substr(0, program.rfind('/') + 1) + "qdts-server";
    if (std::getenv("QDTS_BENCH_SERVER") != nullptr) program = std::getenv("QDTS_BENCH_SERVER");
    // The load figures alone, on a data directory kept by an earlier run.
    if (argc == 3 && std::string(argv[1]) == "--load-only") {
        return LoadFigures(argv[2], program, qdts::NowMs() / kDayMs * kDayMs);
    }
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
        if (!qdts::QueryOverview(db.get(), today - (kDays - 1) * kDayMs, today + kDayMs, false, "",
                                 10, 3, &overview, &error)) {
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
    db.reset();
    if (LoadFigures(dir, program, today) != 0) status = 1;
    if (std::getenv("QDTS_BENCH_KEEP") != nullptr) {
        std::printf("database kept: %s\n", target.c_str());
    } else {
        const std::string clean = "rm -rf '" + dir + "'";
        if (std::system(clean.c_str()) != 0) status = 1;
    }
    return status;
}
