// One full calibration-station run against the simulated bench, in one process,
// with its wall time attributed, per test and in total, to:
//   - the waits the station is required to make (its named sleeps, by name);
//   - the meter measuring (integration time x readings, as the simulated meter
//     models it);
//   - device calls (time inside the device library, streaming included);
//   - the test server (time in the socket calls of the server connection);
//   - the rest: the station's own time (its code, poll pauses that overshoot
//     what they wait for, the runner between tests).
// and the floor under the run: required waits + meter measuring + stream scan
// time + transactions x the bare loopback round trip.
//
//   station_run_bench [time-scale]      (default 50, the end-to-end tests' scale)
//
// The device library calls and the server's socket calls are timed by wrapping
// them at link time (benchmarks/wrapped_calls.cmake).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "benchmarks/loopback_floor.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/library.h"
#include "k5/catalogue.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "sequencer/runner.h"
#include "sim/bench.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Real seconds of each kind of time, as running sums; a test's share is the
// difference between the sums after and before it.
struct Tally {
    double waits = 0.0;         // required sleeps, as slept
    double waitsNominal = 0.0;  // required sleeps, as asked for
    double polls = 0.0;         // poll pauses outside device calls (inside meter or own time)
    double meter = 0.0;         // meter integration time
    double device = 0.0;        // inside device library calls
    double stream = 0.0;        // of device: inside stream reads
    double streamScans = 0.0;   // the scans those reads delivered, at the stream's rate
    double server = 0.0;        // in the test server connection's socket calls
    uint32_t transactions = 0;  // request ADUs the unit received
};

Tally Minus(const Tally& a, const Tally& b) {
    Tally d;
    d.waits = a.waits - b.waits;
    d.waitsNominal = a.waitsNominal - b.waitsNominal;
    d.polls = a.polls - b.polls;
    d.meter = a.meter - b.meter;
    d.device = a.device - b.device;
    d.stream = a.stream - b.stream;
    d.streamScans = a.streamScans - b.streamScans;
    d.server = a.server - b.server;
    d.transactions = a.transactions - b.transactions;
    return d;
}

struct NamedWait {
    int count = 0;
    double nominal = 0.0;
    double slept = 0.0;
};

// Everything the wrappers record. Only the station's thread records: the
// simulated bench serves on threads of its own through the same calls.
struct Recorder {
    double timeScale = 1.0;
    uint16_t serverPort = 0;
    Tally tally;
    std::map<std::string, NamedWait> waits;
    std::map<std::string, NamedWait> polls;
    int unnamedSleeps = 0;
    int deviceDepth = 0;  // inside a device library call
    int serverFd = -1;    // the station's connection to the test server
    bool serverSeen = false;
    int32_t streamScansPerRead = 0;
    double streamRate = 0.0;
    sim::Bench* bench = nullptr;
    // The read-back of the station's flash writes (checked page updates).
    int checkedWrites = 0;
    double checkedDevice = 0.0;         // inside the checked updates
    uint32_t checkedTransactions = 0;   // all of their transactions
    uint32_t readBackTransactions = 0;  // the reads a plain update would not make
};

Recorder g_recorder;
thread_local bool t_station = false;

// The current sums, with the meter's integration time and the unit's
// transaction count read from the models.
Tally Snapshot() {
    Tally t = g_recorder.tally;
    const int64_t measuring = g_recorder.bench->meter().State().measuringNanos;
    t.meter = static_cast<double>(measuring) / 1e9 / g_recorder.timeScale;
    t.transactions = g_recorder.bench->unit().Counters().transactions;
    return t;
}

// Times one call into *sum when the station's thread makes it.
class Timed {
  public:
    explicit Timed(double* sum) : sum_(t_station ? sum : nullptr), start_(Clock::now()) {}
    ~Timed() {
        if (sum_ != nullptr) *sum_ += Seconds(Clock::now() - start_);
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    double* sum_;
    Clock::time_point start_;
};

// One device library call: its time is device time, and sleeps inside it (the
// library's stream polling) belong to it.
class DeviceCall : public Timed {
  public:
    DeviceCall() : Timed(&g_recorder.tally.device) { ++g_recorder.deviceDepth; }
    ~DeviceCall() { --g_recorder.deviceDepth; }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;
};

bool ServerCall(int fd) {
    return t_station && fd >= 0 && fd == g_recorder.serverFd && g_recorder.deviceDepth == 0;
}

// The POSIX Env with a silent console that records each named sleep.
class AttributingEnv : public qdt::Env {
  public:
    explicit AttributingEnv(qdt::Env* base) : base_(base) {}
    int64_t NowNanos() override { return base_->NowNanos(); }
    int64_t PreciseNanos() override { return base_->PreciseNanos(); }
    int64_t WallSeconds() override { return base_->WallSeconds(); }
    void SleepMs(int64_t ms) override {
        if (t_station && g_recorder.deviceDepth == 0) ++g_recorder.unnamedSleeps;
        base_->SleepMs(ms);
    }
    void SleepNamed(int64_t ms, const char* name, qdt::SleepKind kind) override {
        if (!t_station || g_recorder.deviceDepth > 0) {
            base_->SleepMs(ms);
            return;
        }
        const Clock::time_point start = Clock::now();
        base_->SleepMs(ms);
        const double slept = Seconds(Clock::now() - start);
        const double nominal = ms > 0 ? static_cast<double>(ms) / 1000.0 / g_recorder.timeScale : 0;
        const bool required = kind == qdt::SleepKind::kRequired;
        NamedWait& entry = (required ? g_recorder.waits : g_recorder.polls)[name];
        ++entry.count;
        entry.nominal += nominal;
        entry.slept += slept;
        if (required) {
            g_recorder.tally.waits += slept;
            g_recorder.tally.waitsNominal += nominal;
        } else {
            g_recorder.tally.polls += slept;
        }
    }
    void WriteConsole(const char*, size_t) override {}
    int ReadConsoleChar() override { return -1; }
    void PlaceConsole(int, int, int, int) override {}
    int32_t SocketStartup() override { return base_->SocketStartup(); }
    void SocketCleanup() override { base_->SocketCleanup(); }

  private:
    qdt::Env* base_;
};

// Each selected test is called through a trampoline that takes the sums
// around it.
constexpr int kMaxWrapped = qdt::kMaxTests;
qdt::TestFunction g_original[kMaxWrapped];
Tally g_testTally[kMaxWrapped];
double g_testWall[kMaxWrapped];

template <int I>
int Wrapped(qdt::TestContext* context) {
    const Tally before = Snapshot();
    const Clock::time_point start = Clock::now();
    const int result = g_original[I](context);
    g_testWall[I] = Seconds(Clock::now() - start);
    g_testTally[I] = Minus(Snapshot(), before);
    return result;
}

template <int... I>
constexpr std::array<qdt::TestFunction, sizeof...(I)> MakeTrampolines(
    std::integer_sequence<int, I...>) {
    return {Wrapped<I>...};
}
const auto kTrampolines = MakeTrampolines(std::make_integer_sequence<int, kMaxWrapped>{});

int WrappedList(qdt::TestContext* context, qdt::TestResult* results, const char** version) {
    int result = qdt::GetTestListK5(context, results, version);
    for (int i = 0; i < context->testCount; ++i) {
        g_original[i] = results[i].function;
        results[i].function = kTrampolines[i];
    }
    return result;
}

const qdt::ModuleRow kWrappedRegistry[] = {{"GetTestList", qdt::kK5ModuleId, WrappedList},
                                           {nullptr, 0, nullptr}};

// Median bare request/reply round trip on loopback (12 bytes each way), in
// seconds, both ends on one CPU: the floor, whatever a wake-up across this
// machine's CPUs costs on the day.
double BareRoundTrip() {
    loopback_floor::SameCpu pinned;
    return loopback_floor::MedianSeconds(loopback_floor::RunPingPong(12, 12, 200, 3000));
}

double Percent(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

double Floor(const Tally& t, double rtt) {
    return t.waitsNominal + t.meter + t.streamScans + t.transactions * rtt;
}

void PrintRow(const char* name, double wall, const Tally& t, double rtt) {
    const double own = wall - t.waits - t.meter - t.device - t.server;
    std::printf("%-26s %9.3f %9.3f %8.3f %8.3f %7.3f %8.3f %6.2f %7u %9.3f\n", name, wall, t.waits,
                t.meter, t.device, t.server, own, Percent(own, wall), t.transactions,
                Floor(t, rtt));
}

void PrintNamed(const char* title, const std::map<std::string, NamedWait>& waits) {
    std::printf("\n%-32s %6s %11s %11s\n", title, "count", "asked s", "slept s");
    for (const auto& entry : waits) {
        std::printf("  %-30s %6d %11.3f %11.3f\n", entry.first.c_str(), entry.second.count,
                    entry.second.nominal, entry.second.slept);
    }
}

}  // namespace

// The wrapped calls. Each __wrap_X is what the station's (and the library's)
// references to X reach; __real_X is the original.
extern "C" {

#define QDTEST_WRAP_DEVICE_CALL(name, params, args) \
    int32_t __real_##name params;                   \
    int32_t __wrap_##name params {                  \
        DeviceCall call;                            \
        return __real_##name args;                  \
    }

QDTEST_WRAP_DEVICE_CALL(QDM_OpenS, (const char* t, const char* c, const char* i, int32_t* h),
                        (t, c, i, h))
QDTEST_WRAP_DEVICE_CALL(QDM_Close, (int32_t h), (h))
QDTEST_WRAP_DEVICE_CALL(QDM_MBFBComm, (int32_t h, uint8_t u, uint8_t* p, int32_t* e), (h, u, p, e))
QDTEST_WRAP_DEVICE_CALL(QDM_eReadAddress, (int32_t h, int32_t a, int32_t t, double* v),
                        (h, a, t, v))
QDTEST_WRAP_DEVICE_CALL(QDM_eWriteAddress, (int32_t h, int32_t a, int32_t t, double v),
                        (h, a, t, v))
QDTEST_WRAP_DEVICE_CALL(QDM_eReadName, (int32_t h, const char* n, double* v), (h, n, v))
QDTEST_WRAP_DEVICE_CALL(QDM_eWriteName, (int32_t h, const char* n, double v), (h, n, v))
QDTEST_WRAP_DEVICE_CALL(QDM_eReadNames,
                        (int32_t h, int32_t c, const char** n, double* v, int32_t* e),
                        (h, c, n, v, e))
QDTEST_WRAP_DEVICE_CALL(QDM_eStreamStop, (int32_t h), (h))
QDTEST_WRAP_DEVICE_CALL(QDM_ReadLibraryConfigS, (const char* p, double* v), (p, v))

int32_t __real_QDM_eStreamStart(int32_t h, int32_t s, int32_t c, const int32_t* a, double* r);
int32_t __wrap_QDM_eStreamStart(int32_t h, int32_t s, int32_t c, const int32_t* a, double* r) {
    DeviceCall call;
    const int32_t result = __real_QDM_eStreamStart(h, s, c, a, r);
    if (t_station && r != nullptr) {
        g_recorder.streamScansPerRead = s;
        g_recorder.streamRate = *r;
    }
    return result;
}

int32_t __real_QDM_eStreamRead(int32_t h, double* d, int32_t* db, int32_t* lb);
int32_t __wrap_QDM_eStreamRead(int32_t h, double* d, int32_t* db, int32_t* lb) {
    int32_t result = 0;
    {
        Timed stream(&g_recorder.tally.stream);
        DeviceCall call;
        result = __real_QDM_eStreamRead(h, d, db, lb);
    }
    if (t_station && result == 0 && g_recorder.streamRate > 0) {
        g_recorder.tally.streamScans +=
            g_recorder.streamScansPerRead / g_recorder.streamRate / g_recorder.timeScale;
    }
    return result;
}

}  // extern "C"

// A checked flash update: the page read back after the write and the second
// read before it are what a plain update (one page read) does not make. Their
// share of the update's transactions, applied to its time, is the read-back's
// device time.
extern "C" int32_t __real__ZN3qdt18FlashUpdateCheckedEijjiPKhPNS_15FlashDifferenceE(
    int32_t handle, uint32_t key, uint32_t address, int32_t length, const uint8_t* data,
    qdt::FlashDifference* difference);
extern "C" int32_t __wrap__ZN3qdt18FlashUpdateCheckedEijjiPKhPNS_15FlashDifferenceE(
    int32_t handle, uint32_t key, uint32_t address, int32_t length, const uint8_t* data,
    qdt::FlashDifference* difference) {
    const sim::K5Counters before = g_recorder.bench->unit().Counters();
    const Clock::time_point start = Clock::now();
    const int32_t result = __real__ZN3qdt18FlashUpdateCheckedEijjiPKhPNS_15FlashDifferenceE(
        handle, key, address, length, data, difference);
    const double seconds = Seconds(Clock::now() - start);
    const sim::K5Counters after = g_recorder.bench->unit().Counters();
    if (t_station) {
        constexpr uint32_t kPageReadTransactions = 1 + qdt::kFlashPageSize / qdt::kFlashChunkSize;
        const uint32_t transactions = after.transactions - before.transactions;
        const uint32_t pageReads =
            (after.windowReads - before.windowReads) * qdt::kFlashChunkSize / qdt::kFlashPageSize;
        const uint32_t extra = pageReads > 1 ? (pageReads - 1) * kPageReadTransactions : 0;
        ++g_recorder.checkedWrites;
        g_recorder.checkedDevice += seconds;
        g_recorder.checkedTransactions += transactions;
        g_recorder.readBackTransactions += extra;
    }
    return result;
}

extern "C" {

int __real_connect(int fd, const struct sockaddr* address, socklen_t length);
int __wrap_connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (t_station && g_recorder.deviceDepth == 0 && address != nullptr &&
        address->sa_family == AF_INET && length >= sizeof(sockaddr_in) &&
        ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == g_recorder.serverPort) {
        g_recorder.serverFd = fd;
        g_recorder.serverSeen = true;
    }
    Timed timed(ServerCall(fd) ? &g_recorder.tally.server : nullptr);
    return __real_connect(fd, address, length);
}

int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
    Timed timed(count == 1 && ServerCall(fds[0].fd) ? &g_recorder.tally.server : nullptr);
    return __real_poll(fds, count, timeout);
}

ssize_t __real_send(int fd, const void* data, size_t length, int flags);
ssize_t __wrap_send(int fd, const void* data, size_t length, int flags) {
    Timed timed(ServerCall(fd) ? &g_recorder.tally.server : nullptr);
    return __real_send(fd, data, length, flags);
}

ssize_t __real_recv(int fd, void* data, size_t length, int flags);
ssize_t __wrap_recv(int fd, void* data, size_t length, int flags) {
    Timed timed(ServerCall(fd) ? &g_recorder.tally.server : nullptr);
    return __real_recv(fd, data, length, flags);
}

int __real_close(int fd);
int __wrap_close(int fd) {
    if (t_station && fd == g_recorder.serverFd) g_recorder.serverFd = -1;
    return __real_close(fd);
}

}  // extern "C"

int main(int argc, char** argv) {
    const char* scale = argc > 1 ? argv[1] : "50";
    setenv("QDTEST_TIME_SCALE", scale, 1);
    g_recorder.timeScale = static_cast<double>(qdt::TimeScaleFromEnvironment());

    char dirTemplate[] = "/tmp/qdtest-bench-run-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return 1;
    const std::string dir = dirTemplate;
    // The bench's working directory goes when the program ends, on every path.
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeOnExit{dir};

    sim::Scenario scenario;
    std::string error;
    if (sim::LoadScenario(std::string(QDTEST_SOURCE_DIR) + "/sim/scenarios/good-unit.scn",
                          &scenario, &error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The station's Env: the run's sleeps, and through the library's options
    // its stream pauses, are counted. The bench's models keep the system clock,
    // which this Env reads too.
    AttributingEnv env(qdt::SystemEnv());
    qdm::LibraryOptions libraryOptions;
    libraryOptions.env = &env;
    qdm::Initialise(libraryOptions);
    sim::Bench bench;
    sim::BenchConfig config;
    config.workDir = dir + "/work";
    if (bench.Start(config, scenario, &error) != 0) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    for (const auto& entry : bench.StationEnvironment()) {
        setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
    if (chdir(config.workDir.c_str()) != 0) return 1;
    g_recorder.bench = &bench;
    g_recorder.serverPort = config.serverPort;

    const double rtt = BareRoundTrip();
    bench.unit().ResetCounters();
    t_station = true;
    const Tally before = Snapshot();
    const Clock::time_point start = Clock::now();
    qdt::Platform platform = qdt::SystemPlatform();
    platform.env = &env;
    qdt::TestRunner runner(&platform, qdt::kCalibrationStationOptions, qdt::kK5ModuleId,
                           kWrappedRegistry);
    runner.Run();
    const double wall = Seconds(Clock::now() - start);
    const Tally total = Minus(Snapshot(), before);
    t_station = false;
    bench.Stop();

    std::printf("%-26s %9s %9s %8s %8s %7s %8s %6s %7s %9s\n", "test", "wall s", "waits", "meter",
                "device", "server", "own", "own %", "trans", "floor s");
    double testsWall = 0.0;
    for (int i = 0; i < runner.context.testCount; ++i) {
        PrintRow(runner.results[i].name, g_testWall[i], g_testTally[i], rtt);
        testsWall += g_testWall[i];
    }
    Tally none;
    PrintRow("(runner, between tests)", wall - testsWall, none, rtt);
    PrintRow("total", wall, total, rtt);
    PrintNamed("required waits", g_recorder.waits);
    PrintNamed("poll pauses", g_recorder.polls);

    const double own = wall - total.waits - total.meter - total.device - total.server;
    const double floor = Floor(total, rtt);
    std::printf("\nresult: %s\n", runner.overall);
    std::printf("time scale:                        %g\n", g_recorder.timeScale);
    std::printf("wall time of the run:              %9.3f s\n", wall);
    std::printf("required waits:                    %9.3f s (asked %.3f s; %.1f s at scale 1)\n",
                total.waits, total.waitsNominal, total.waitsNominal * g_recorder.timeScale);
    std::printf("meter measuring:                   %9.3f s (%.1f s at scale 1)\n", total.meter,
                total.meter * g_recorder.timeScale);
    std::printf(
        "device calls:                      %9.3f s (%u transactions; streaming %.3f s "
        "for %.3f s of scans)\n",
        total.device, total.transactions, total.stream, total.streamScans);
    std::printf("test server:                       %9.3f s (%.2f ms)%s\n", total.server,
                total.server * 1e3, g_recorder.serverSeen ? "" : " (no server connection seen)");
    std::printf("poll pauses (meter reading):       %9.3f s (inside meter and own time)\n",
                total.polls);
    std::printf(
        "station's own time:                %9.3f s = %.2f %% of the run (goal < 2 %% "
        "at time scale 1)\n",
        own, Percent(own, wall));
    std::printf("bare loopback round trip:          %9.1f us\n", rtt * 1e6);
    std::printf("floor: waits asked + meter + stream scans + transactions x round trip:\n");
    std::printf("                                   %9.3f s = %.3f + %.3f + %.3f + %.3f\n", floor,
                total.waitsNominal, total.meter, total.streamScans, total.transactions * rtt);
    std::printf("wall / floor:                      %9.4f\n", floor > 0 ? wall / floor : 0.0);
    const double readBack = g_recorder.checkedTransactions > 0
                                ? g_recorder.checkedDevice * g_recorder.readBackTransactions /
                                      g_recorder.checkedTransactions
                                : 0.0;
    std::printf(
        "flash writes read back:            %9.3f s (%d page updates, %u of their %u "
        "transactions; %.2f %% of the run)\n",
        readBack, g_recorder.checkedWrites, g_recorder.readBackTransactions,
        g_recorder.checkedTransactions, Percent(readBack, wall));
    if (g_recorder.unnamedSleeps > 0) {
        std::printf("unnamed sleeps of the station:     %d (counted as own time)\n",
                    g_recorder.unnamedSleeps);
    }
    return 0;
}
