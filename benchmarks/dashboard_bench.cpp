// Dashboard figures at the scale of a year of a busy line: RUNS results runs
// (default 1,000,000) over the 365 days to today, with their rows, the
// calibration uploads and the hello times, stored in bulk on SQLite and on
// PostgreSQL (the time to fill each, then the time to build the dashboard's
// summaries from the stored runs, as the migration does), then the whole HTTP
// answer (as a browser waits for it) of the overview of today and of 30 days,
// the stations page of 30 days, one station's page and the chart of the most
// frequent measurement over 30 days, on each database: the first request of
// each apart, then median and p99 of REQUESTS more. Goal: p99 under 200 ms
// for each at 1,000,000 runs.
// PostgreSQL is the throwaway server of qdts/test_postgres.sh
// (QDTS_TEST_PGHOST, QDTS_TEST_PGUSER); without it only SQLite is measured.
// With --load, the dashboard under load as well: qdts-server (beside this
// program, or the one QDTS_BENCH_SERVER names) on the SQLite database, 8
// clients pulling the largest answer /api/runs allows (31 days) twice each
// while 8 stations request serial numbers: the server's peak RSS and the
// stations' serial latency, alone and during the pulls. That binds
// 127.0.0.1:5001 and :5080 (run it in a network namespace of its own).
//   dashboard_bench [RUNS] [REQUESTS] [--sqlite | --postgres] [--load]
//                                       (QDTS_BENCH_KEEP=1 keeps the databases)
//   dashboard_bench --pages-only DATABASE [REQUESTS]  (the pages of a kept database)
//   dashboard_bench --load-only DIR     (the load figures on a kept database)
#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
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
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/qdts_line_client.h"
#include "qdts/dashboard.h"
#include "qdts/report.h"
#include "qdts/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
constexpr int64_t kMinuteMs = 60 * 1000LL;
constexpr int kDays = 365;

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
const int kFailing[] = {15, 18, 16, 17, 14, 6};

// A bench PC of the line: its station, upload verb, rows per run, test time
// per unit (minutes from the hello to the upload) and share of the runs.
struct Bench {
    qdts::StationInfo station;
    const char* verb;
    int rows;
    int minMinutes;
    int maxMinutes;
    double share;
};
const Bench kBenches[] = {
    {{"10.0.1.11", "QDTestK5", "0.65", 0x1702, 0}, "qtest", 20, 3, 6, 0.22},
    {{"10.0.1.12", "QDTestK5", "0.65", 0x1702, 0}, "qtest", 20, 3, 6, 0.22},
    {{"10.0.1.13", "QDTestK5", "0.64", 0x1702, 0}, "qtest", 20, 3, 7, 0.16},
    {{"10.0.1.21", "QDTestK5", "0.65", 0x1702, 0}, "test", 30, 5, 12, 0.18},
    {{"10.0.1.22", "QDTestK5", "0.65", 0x1702, 0}, "test", 30, 5, 12, 0.17},
    {{"10.0.1.31", "QDTestK6", "0.12", 0x1702, 0}, "test", 2, 2, 4, 0.05},
};
constexpr size_t kBenchCount = sizeof kBenches / sizeof kBenches[0];
constexpr double kFailShare = 0.08;
constexpr double kCalShare = 0.3;  // calibration uploads after passed calibration runs

// Rows of one table stored many at a time: statements of many rows each, and
// on PostgreSQL several statements sent at once. The rows of the table that
// these refer to (parent) go first.
class BulkInsert {
  public:
    BulkInsert(qdts::Db* db, const std::string& table, const std::string& columns, int columnCount,
               BulkInsert* parent = nullptr)
        : db_(db),
          parent_(parent),
          head_("INSERT INTO " + table + " (" + columns + ") VALUES "),
          row_("(") {
        for (int i = 0; i < columnCount; ++i) row_ += i == 0 ? "?" : ", ?";
        row_ += ")";
        // Within SQLite's 32766 parameters of a statement.
        rowsPerStatement_ = 30000 / columnCount;
    }
    bool Add(std::vector<qdts::SqlValue> values, std::string* error) {
        for (qdts::SqlValue& v : values) values_.push_back(std::move(v));
        sql_ += sql_.empty() ? head_ + row_ : ", " + row_;
        if (++rows_ < rowsPerStatement_) return true;
        return Flush(false, error);
    }
    // Sends what is gathered: whole statements, or everything when final.
    bool Flush(bool final, std::string* error) {
        if (rows_ > 0 && (final || rows_ >= rowsPerStatement_)) {
            statements_.push_back({std::move(sql_), std::move(values_)});
            sql_.clear();
            values_.clear();
            rows_ = 0;
        }
        if (statements_.empty() || (!final && statements_.size() < 4)) return true;
        if (parent_ != nullptr && !parent_->Flush(true, error)) return false;
        const bool ok = db_->ExecAll(statements_, nullptr, error);
        statements_.clear();
        return ok;
    }

  private:
    qdts::Db* db_;
    BulkInsert* parent_;
    std::string head_;
    std::string row_;
    int rowsPerStatement_ = 1;
    std::string sql_;
    std::vector<qdts::SqlValue> values_;
    int rows_ = 0;
    std::vector<qdts::SqlStatement> statements_;
};

// The figures a results run uploads, as the server parses them into
// measurements: a qtest run the first kQtestFigures, a calibration run all,
// a K6 run none. Values about nominal with the spread given.
struct Figure {
    const char* name;
    const char* unit;
    double nominal;
    double spread;
    double low;  // NAN: no limit
    double high;
};
const Figure kFigures[] = {
    {"Supply Vs", "V", 5.0, 0.02, 4.75, 5.25},
    {"Supply Is", "A", 0.14, 0.004, NAN, 0.2},
    {"Rail Vm+", "V", 12.0, 0.05, 11.5, 12.5},
    {"Rail Vm-", "V", -12.0, 0.05, -12.5, -11.5},
    {"Internal Temperature", "K", 300.0, 1.5, 290.0, 308.0},
    {"Noise range 0 res 8", "counts", 2.0, 0.3, NAN, 6.0},
    {"Noise range 1 res 8", "counts", 2.2, 0.3, NAN, 6.0},
    {"Noise range 2 res 8", "counts", 3.0, 0.4, NAN, 8.0},
    {"Noise range 3 res 8", "counts", 5.0, 0.6, NAN, 12.0},
    {"Noise range 0 res 1", "counts", 8.0, 1.0, NAN, 20.0},
    {"Noise range 3 res 1", "counts", 20.0, 2.0, NAN, 40.0},
    {"External Temperature", "K", 296.0, 1.0, NAN, NAN},
    {"Accuracy HS range 0", "%", 0.0, 0.004, -0.02, 0.02},
    {"Accuracy HS range 1", "%", 0.0, 0.004, -0.02, 0.02},
    {"Accuracy HS range 2", "%", 0.0, 0.005, -0.03, 0.03},
    {"Accuracy HS range 3", "%", 0.0, 0.008, -0.05, 0.05},
    {"Accuracy HR range 0", "%", 0.0, 0.003, -0.02, 0.02},
    {"Accuracy HR range 3", "%", 0.0, 0.006, -0.05, 0.05},
    {"Noise range 1 res 1", "counts", 9.0, 1.0, NAN, 20.0},
    {"Noise range 2 res 1", "counts", 12.0, 1.5, NAN, 30.0},
};
constexpr size_t kQtestFigures = 12;
// The chart this benchmark times: the most frequent figure (every K5 run).
constexpr const char* kChartedFigureInUrl = "Supply%20Vs";  // "Supply Vs"

qdts::SqlValue LimitValue(double limit) {
    return std::isnan(limit) ? qdts::SqlValue::Null() : qdts::SqlValue::Real(limit);
}

bool FlushAll(const std::vector<BulkInsert*>& tables, std::string* error) {
    for (BulkInsert* table : tables) {
        if (!table->Flush(true, error)) return false;
    }
    return true;
}

// Stores runs results runs spread over the kDays days that end with today
// (UTC midnight), with their rows, calibration uploads after some calibration
// runs and hello times, then builds the dashboard's summaries from them.
// Prints the times.
bool Fill(qdts::Db* db, int runs, int64_t today, const char* name, std::string* error) {
    // Loading speed only: the figures are of reading.
    if (db->dialect() == qdts::Dialect::kSqlite) {
        if (!db->Exec("PRAGMA synchronous = OFF", {}, error)) return false;
    } else {
        if (!db->Exec("SET synchronous_commit = off", {}, error)) return false;
        // The stored rows' references are right by construction: no checks
        // while loading, where the user may turn them off (a superuser).
        std::string ignored;
        db->Exec("SET session_replication_role = replica", {}, &ignored);
    }
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> uniform(0, 1);
    const Clock::time_point start = Clock::now();
    BulkInsert runRows(db, "runs",
                       "id, serial, verb, received_ms, station_address, program, version,"
                       " jig_code, line, hello_ms",
                       10);
    BulkInsert resultRows(db, "run_rows", "run_id, position, test_name, result, detail", 5,
                          &runRows);
    BulkInsert calItems(db, "cal_items", "run_id, position, label, value_text, value", 5, &runRows);
    BulkInsert measurements(db, "measurements",
                            "run_id, position, serial, station_address, received_ms, name, value,"
                            " unit, low, high",
                            10, &runRows);
    const std::vector<BulkInsert*> tables = {&runRows, &resultRows, &calItems, &measurements};
    std::normal_distribution<double> normal(0, 1);
    int64_t figures = 0;
    const auto measure = [&](int64_t run, uint64_t serial, const char* address, int position,
                             int64_t ms, const std::string& name, double value, const char* unit,
                             qdts::SqlValue low, qdts::SqlValue high) {
        ++figures;
        return measurements.Add(
            {qdts::SqlValue::Int(run), qdts::SqlValue::Int(position),
             qdts::SqlValue::Int(static_cast<int64_t>(serial)), qdts::SqlValue::Text(address),
             qdts::SqlValue::Int(ms), qdts::SqlValue::Text(name), qdts::SqlValue::Real(value),
             qdts::SqlValue::Text(unit), std::move(low), std::move(high)},
            error);
    };
    const int64_t first = today + kDayMs - static_cast<int64_t>(kDays) * kDayMs;
    const double step = static_cast<double>(kDays * kDayMs) / std::max(1, runs);
    uint64_t serial = 450010002;
    uint64_t retest[kBenchCount] = {};
    int64_t id = 0;
    std::unique_ptr<qdts::Transaction> batch;
    for (int run = 0; run < runs; ++run) {
        if (run % 20000 == 0) {
            if (batch && !(FlushAll(tables, error) && batch->Commit(error))) {
                return false;
            }
            batch.reset(new qdts::Transaction(db));
            if (!batch->BeginWrite(error)) return false;
        }
        size_t b = 0;
        for (double pick = uniform(random); b + 1 < kBenchCount; ++b) {
            pick -= kBenches[b].share;
            if (pick < 0) break;
        }
        const Bench& bench = kBenches[b];
        const int64_t at = first + static_cast<int64_t>(run * step);
        const int64_t hello =
            at - bench.minMinutes * kMinuteMs -
            static_cast<int64_t>(uniform(random) * (bench.maxMinutes - bench.minMinutes) *
                                 kMinuteMs);
        // A unit that failed is retested by the next run on its bench PC.
        const uint64_t unit = retest[b] != 0 ? retest[b] : serial++;
        const bool fails = retest[b] == 0 && uniform(random) < kFailShare;
        retest[b] = fails ? unit : 0;
        // A failing run fails one test (of a few, the first most often) at its
        // place; the rows after it are skipped.
        const int failing =
            fails ? kFailing[static_cast<int>(uniform(random) * uniform(random) * 6)] % bench.rows
                  : -1;
        const auto upload = [&](const char* verb, int64_t ms) {
            ++id;
            return runRows.Add(
                {qdts::SqlValue::Int(id), qdts::SqlValue::Int(static_cast<int64_t>(unit)),
                 qdts::SqlValue::Text(verb), qdts::SqlValue::Int(ms),
                 qdts::SqlValue::Text(bench.station.address),
                 qdts::SqlValue::Text(bench.station.program),
                 qdts::SqlValue::Text(bench.station.version),
                 qdts::SqlValue::Int(bench.station.jigCode),
                 qdts::SqlValue::Blob(std::string(verb) + " 0x1AD29C1B {...}"),
                 qdts::SqlValue::Int(hello)},
                error);
        };
        if (!upload(bench.verb, at)) return false;
        for (int r = 0; r < bench.rows; ++r) {
            const bool failed = r == failing;
            const bool skipped = failing >= 0 && r > failing;
            const std::string detail =
                failed    ? "reading " + std::to_string(static_cast<int>(uniform(random) * 4))
                : skipped ? std::string("Skipped")
                          : "ok " + std::to_string(r);
            if (!resultRows.Add({qdts::SqlValue::Int(id), qdts::SqlValue::Int(r),
                                 qdts::SqlValue::Text(kTests[r]),
                                 qdts::SqlValue::Text(failed    ? "Error"
                                                      : skipped ? "Skipped"
                                                                : "Passed"),
                                 qdts::SqlValue::Text(detail)},
                                error)) {
                return false;
            }
        }
        // A K5 run's figures (a failed run's too, up to where it stopped).
        if (std::string(bench.station.program) == "QDTestK5") {
            const size_t count = std::string(bench.verb) == "qtest"
                                     ? kQtestFigures
                                     : sizeof kFigures / sizeof kFigures[0];
            for (size_t f = 0; f < count && (failing < 0 || f < static_cast<size_t>(failing));
                 ++f) {
                const Figure& figure = kFigures[f];
                if (!measure(id, unit, bench.station.address.c_str(), static_cast<int>(f), at,
                             figure.name, figure.nominal + figure.spread * normal(random),
                             figure.unit, LimitValue(figure.low), LimitValue(figure.high))) {
                    return false;
                }
            }
        }
        if (std::string(bench.verb) == "test" && !fails && uniform(random) < kCalShare) {
            if (!upload("cal", at + 1)) return false;
            for (int i = 0; i < 8; ++i) {
                const double value = 1 + uniform(random) * 1e-3;
                if (!calItems.Add(
                        {qdts::SqlValue::Int(id), qdts::SqlValue::Int(i),
                         qdts::SqlValue::Text("Gain" + std::to_string(i)),
                         qdts::SqlValue::Text(std::to_string(value)), qdts::SqlValue::Real(value)},
                        error)) {
                    return false;
                }
                if (!measure(id, unit, bench.station.address.c_str(), i, at + 1,
                             "Gain" + std::to_string(i), value, "", qdts::SqlValue::Null(),
                             qdts::SqlValue::Null())) {
                    return false;
                }
            }
        }
    }
    if (batch && !(FlushAll(tables, error) && batch->Commit(error))) {
        return false;
    }
    // New uploads on PostgreSQL go on after the stored ids.
    if (db->dialect() == qdts::Dialect::kPostgres &&
        !db->Exec("SELECT setval(pg_get_serial_sequence('runs', 'id'), ?)",
                  {qdts::SqlValue::Int(id + 1)}, error)) {
        return false;
    }
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Clock::time_point build = Clock::now();
    qdts::Transaction summaries(db);
    if (!summaries.BeginWrite(error) || !qdts::RebuildRunSummaries(db, error) ||
        !summaries.Commit(error)) {
        return false;
    }
    std::printf(
        "%s: stored %d runs (%lld uploads, %lld measurements) over %d days in %.1f s (%.0f runs/s);"
        " the dashboard's summaries built from them in %.1f s\n",
        name, runs, static_cast<long long>(id), static_cast<long long>(figures), kDays, fillSeconds,
        runs / std::max(fillSeconds, 1e-9),
        std::chrono::duration<double>(Clock::now() - build).count());
    std::fflush(stdout);
    return true;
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
    threads.reserve(static_cast<size_t>(stations));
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
            pullers.reserve(kPullers);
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
            sleep(3);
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

// A database of the throwaway PostgreSQL server (qdts/test_postgres.sh) made
// for the benchmark, dropped again when the object goes unless kept.
class BenchPostgres {
  public:
    // False when no server is named (or it cannot be reached: *error).
    bool Create(std::string* error) {
        const char* host = std::getenv("QDTS_TEST_PGHOST");
        const char* user = std::getenv("QDTS_TEST_PGUSER");
        if (host == nullptr || user == nullptr || *host == '\0') return false;
        base_ = std::string("postgresql://") + user + "@/";
        query_ = std::string("?host=") + host;
        name_ = "qdts_dashboard_bench_" + std::to_string(getpid());
        if (!Admin("CREATE DATABASE " + name_, error)) {
            name_.clear();
            return false;
        }
        return true;
    }
    ~BenchPostgres() {
        std::string ignored;
        if (name_.empty()) return;
        if (std::getenv("QDTS_BENCH_KEEP") != nullptr) {
            std::printf("PostgreSQL database kept: %s\n", target().c_str());
        } else {
            Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", &ignored);
        }
    }
    std::string target() const { return base_ + name_ + query_; }

  private:
    bool Admin(const std::string& sql, std::string* error) {
        PGconn* conn = PQconnectdb((base_ + "postgres" + query_).c_str());
        bool ok = PQstatus(conn) == CONNECTION_OK;
        if (ok) {
            PGresult* result = PQexec(conn, sql.c_str());
            ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!ok) *error = std::string("PostgreSQL: ") + PQerrorMessage(conn);
        PQfinish(conn);
        return ok;
    }

    std::string base_;
    std::string query_;
    std::string name_;
};

std::string DateOf(int64_t ms) {
    return qdts::UtcText(ms).substr(0, 10);
}

// Times each page's whole HTTP answer from the dashboard on the database at
// target: median and p99 of requests tries. False when one failed.
// The requests of the measurement chart of 30 days ending at toMs.
std::vector<std::string> MeasurementChartPaths(int64_t toMs) {
    return {std::string("/measurement?name=") + kChartedFigureInUrl +
            "&from=" + DateOf(toMs - 30 * kDayMs) + "&to=" + DateOf(toMs)};
}

bool TimePages(const std::string& target, int64_t today, int requests, const char* name) {
    std::string error;
    qdts::Dashboard dashboard(
        target, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!dashboard.Listen("127.0.0.1", 0, &error)) {
        std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
        return false;
    }
    dashboard.Start();
    httplib::Client client("127.0.0.1", dashboard.port());
    client.set_read_timeout(120);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string days30 =
        "from=" + DateOf(today - 29 * kDayMs) + "&to=" + DateOf(today + kDayMs);
    std::vector<std::pair<std::string, std::string>> pages = {
        {"overview, today",
         "/?from=" + DateOf(today) + "&to=" + DateOf(today + kDayMs) + "&bucket=hour"},
        {"overview, 30 days", "/?" + days30 + "&bucket=day"},
        {"stations, 30 days", "/stations?" + days30},
        {"one station's page", "/search?program=QDTestK5&address=10.0.1.21"},
    };
    for (const std::string& path : MeasurementChartPaths(today + kDayMs)) {
        pages.emplace_back("measurement chart, 30 days", path);
    }
    std::printf("%s, %d requests each:\n", name, requests);
    bool ok = true;
    // Each page's first request is shown apart: the dashboard's first look
    // at a period reads the week of measurement points its drift flags judge,
    // which later looks keep (only runs stored since are read).
    for (const auto& page : pages) {
        std::vector<double> ms;
        double firstMs = 0;
        size_t bytes = 0;
        for (int i = 0; i <= requests; ++i) {
            const Clock::time_point start = Clock::now();
            httplib::Result result = client.Get(page.second.c_str());
            const double took =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (i == 0) {
                firstMs = took;
            } else {
                ms.push_back(took);
            }
            if (!result || result->status != 200) {
                std::fprintf(stderr, "dashboard_bench: %s failed\n", page.second.c_str());
                ok = false;
                break;
            }
            bytes = result->body.size();
        }
        if (ms.empty()) continue;
        std::printf("  %-28s first %7.1f ms, then median %7.1f ms  p99 %7.1f ms  (%zu bytes)\n",
                    page.first.c_str(), firstMs, Percentile(ms, 0.5), Percentile(ms, 0.99), bytes);
    }
    std::fflush(stdout);
    dashboard.Stop();
    return ok;
}

// Fills the database at target and times its pages.
bool Measure(const std::string& target, int runs, int requests, int64_t today, const char* name) {
    std::string error;
    std::unique_ptr<qdts::Store> store = qdts::Store::Open(target, &error);
    if (!store || !store->Migrate(&error) || !Fill(store->db(), runs, today, name, &error)) {
        std::fprintf(stderr, "dashboard_bench: %s: %s\n", name, error.c_str());
        return false;
    }
    store.reset();
    return TimePages(target, today, requests, name);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = std::string(argv[0]);
    program.erase(program.rfind('/') + 1);
    program += "qdts-server";
    if (std::getenv("QDTS_BENCH_SERVER") != nullptr) program = std::getenv("QDTS_BENCH_SERVER");
    // The load figures alone, on a data directory kept by an earlier run.
    if (argc == 3 && std::string(argv[1]) == "--load-only") {
        return LoadFigures(argv[2], program, qdts::NowMs() / kDayMs * kDayMs);
    }
    // The pages' times alone, on a database kept by an earlier run.
    if (argc >= 3 && std::string(argv[1]) == "--pages-only") {
        const int requests = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
        return TimePages(argv[2], qdts::NowMs() / kDayMs * kDayMs, requests, argv[2]) ? 0 : 1;
    }
    std::vector<int> numbers;
    bool sqlite = true;
    bool postgres = true;
    bool load = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sqlite") {
            postgres = false;
        } else if (arg == "--postgres") {
            sqlite = false;
        } else if (arg == "--load") {
            load = true;
        } else if (!arg.empty() && arg[0] != '-') {
            numbers.push_back(std::atoi(arg.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: dashboard_bench [RUNS] [REQUESTS] [--sqlite | --postgres]"
                         " [--load]\n       dashboard_bench --pages-only DATABASE [REQUESTS]\n"
                         "       dashboard_bench --load-only DIR\n");
            return 2;
        }
    }
    const int runs = !numbers.empty() ? numbers[0] : 1000000;
    const int requests = numbers.size() > 1 ? std::max(1, numbers[1]) : 50;
    const int64_t today = qdts::NowMs() / kDayMs * kDayMs;
    int status = 0;

    std::string dir;
    if (sqlite) {
        char pattern[] = "/tmp/qdts-dashboard-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        dir = pattern;
        if (!Measure(dir + "/qdts.sqlite", runs, requests, today, "SQLite")) status = 1;
    }
    if (postgres) {
        BenchPostgres database;
        std::string error;
        if (database.Create(&error)) {
            if (!Measure(database.target(), runs, requests, today, "PostgreSQL")) status = 1;
        } else if (!error.empty()) {
            std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
            status = 1;
        } else {
            std::printf(
                "PostgreSQL: not measured (start one: eval \"$(bash "
                "qdts/test_postgres.sh start DIR)\")\n");
        }
    }
    if (sqlite && load && LoadFigures(dir, program, today) != 0) status = 1;
    if (dir.empty()) return status;
    if (std::getenv("QDTS_BENCH_KEEP") != nullptr) {
        std::printf("SQLite database kept: %s/qdts.sqlite\n", dir.c_str());
    } else {
        const std::string clean = "rm -rf '" + dir + "'";
        if (std::system(clean.c_str()) != 0) status = 1;
    }
    return status;
}
