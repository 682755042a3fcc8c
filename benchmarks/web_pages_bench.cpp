// The "Load web pages" test with a 2 MB image (512 page erases, then 65536
// 32-byte write transactions, then every page read back) against the simulated K5 served over
// loopback TCP and opened through the device library's USB endpoint, in transactions per second;
// and a bare TCP ping-pong of the same byte counts on the same machine in the same run, the floor
// any library exchange stands on.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/loopback_floor.h"
#include "benchmarks/served_k5.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "firmware/image_loading.h"
#include "firmware/test_functions.h"
#include "run/context.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"
#include "sim/upgrade_image.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 3;
// A file of 2 MB - 4 bytes is written as exactly 2 MB: 65536 chunks of 32 bytes.
constexpr uint32_t kWebPagesFileBytes = 2 * 1024 * 1024 - 4;
// One write transaction: the 8-byte header, the key frame (4 + 4 bytes) and the
// write frame (4 + 4 address bytes + 32 data bytes); the reply is the header alone.
constexpr size_t kRequestBytes = 56;
constexpr size_t kReplyBytes = 8;
constexpr int kPingPongRounds = 66048;
constexpr int kWarmup = 500;

// Round trips per second of a bare request/reply ping-pong on loopback.
double BarePingPongRate() {
    return loopback_floor::RoundTripsPerSecond(
        loopback_floor::RunPingPong(kRequestBytes, kReplyBytes, kWarmup, kPingPongRounds));
}

}  // namespace

int main() {
    sim::K5Model model{qdt::SystemEnv()};
    sim::ModbusServer server(&model);
    std::string endpoint;
    if (!served_k5::ServeAsUsbDevice(&server, &endpoint)) return 1;
    qdt::TestContext context = qdt::EmptyContext(&qdt::SystemPlatform());
    if (QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &context.handle) != 0) {
        std::fprintf(stderr, "cannot open the served K5 at %s\n", endpoint.c_str());
        return 1;
    }

    // The web-page file in a scratch working directory.
    char pattern[] = "/tmp/qdt_web_pages_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    // The scratch directory goes when the program ends, also after a failed load.
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeOnExit{pattern};
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(pattern);
    const std::vector<uint8_t> file = sim::MakeWebPagesFile(kWebPagesFileBytes, 3);
    if (sim::WriteBytesToFile("PackedWebPages.bin", file) != 0) return 1;

    std::vector<double> rates;
    std::vector<double> seconds;
    uint32_t transactions = 0;
    uint32_t readBack = 0;  // the reads that compare the written pages, setups included
    for (int r = 0; r < kRepetitions; ++r) {
        model.ResetCounters();
        const Clock::time_point start = Clock::now();
        qdt::TestLoadWebPages(&context);
        const double took = loopback_floor::SecondsSince(start);
        const sim::K5Counters counters = model.Counters();
        if (context.EL != qdt::kStatusPassed || counters.flashErases != 512 ||
            counters.flashWriteChunks != 65536) {
            std::fprintf(stderr, "load failed: %s (%u erases, %u writes)\n", context.Msg,
                         counters.flashErases, counters.flashWriteChunks);
            return 1;
        }
        transactions = counters.feedback;
        readBack = counters.windowReads + counters.windowReads / (qdt::kFlashPageSize / 32);
        seconds.push_back(took);
        rates.push_back(transactions / took);
    }
    std::vector<uint8_t> flash(file.size());
    model.ReadFlash(0, flash.data(), static_cast<uint32_t>(flash.size()));
    const bool intact = flash == file;
    QDM_Close(context.handle);
    server.Stop();
    std::filesystem::current_path(previous);

    const double bare = BarePingPongRate();
    std::sort(rates.begin(), rates.end());
    std::sort(seconds.begin(), seconds.end());
    const double rate = rates[rates.size() / 2];
    std::printf("web-page load, %u bytes: %u transactions (512 erases, 65536 writes), %s\n",
                kWebPagesFileBytes, transactions, intact ? "flash verified" : "FLASH DIFFERS");
    std::printf("load time (median of %d):                %8.2f s\n", kRepetitions,
                seconds[seconds.size() / 2]);
    std::printf("read back after the write:               %8u transactions (%.1f %% of the load)\n",
                readBack, transactions > 0 ? 100.0 * readBack / transactions : 0.0);
    std::printf("transactions per second (median):        %8.0f\n", rate);
    std::printf(
        "bare loopback round trips per second:    %8.0f (%zu-byte request, %zu-byte reply)\n", bare,
        kRequestBytes, kReplyBytes);
    std::printf("ratio load / bare (rate):                %8.2f\n", bare > 0 ? rate / bare : 0.0);
    std::printf("ratio per transaction, load / bare time: %8.2f\n", rate > 0 ? bare / rate : 0.0);
    return intact ? 0 : 1;
}
