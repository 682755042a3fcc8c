// Round trip of one feedback exchange (a 2-register read) through the device
// library over loopback TCP against the served simulated K5, against a bare TCP
// ping-pong of the same byte counts (the floor on this machine); and the time of
// a 4096-byte FlashRead and of a page FlashUpdate through the library.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/loopback_floor.h"
#include "benchmarks/served_k5.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 200;
constexpr int kRounds = 5000;
constexpr size_t kRequestBytes = 12;  // header, function, one read frame block
constexpr size_t kReplyBytes = 12;    // header, function, 4 data bytes

double MicrosSince(Clock::time_point start) {
    return loopback_floor::SecondsSince(start) * 1e6;
}

// Median round trip of a bare request/reply ping-pong on loopback, in microseconds.
double BarePingPong() {
    const loopback_floor::PingPong run =
        loopback_floor::RunPingPong(kRequestBytes, kReplyBytes, kWarmup, kRounds);
    return loopback_floor::MedianSeconds(run) * 1e6;
}

}  // namespace

int main() {
    sim::K5Model model;
    sim::ModbusServer server(&model);
    std::string endpoint;
    if (!served_k5::ServeAsUsbDevice(&server, &endpoint)) return 1;
    int32_t handle = 0;
    if (QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle) != 0) {
        std::fprintf(stderr, "cannot open the served K5 at %s\n", endpoint.c_str());
        return 1;
    }

    std::vector<double> samples;
    for (int i = 0; i < kWarmup + kRounds; ++i) {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, 60000, 2, qdt::kFrameU32);
        Clock::time_point start = Clock::now();
        if (qdt::FeedbackTransaction(handle, 1, &frame) != 0) {
            std::fprintf(stderr, "exchange failed\n");
            return 1;
        }
        if (i >= kWarmup) samples.push_back(MicrosSince(start));
    }
    std::sort(samples.begin(), samples.end());
    const double library = samples[samples.size() / 2];
    const double bare = BarePingPong();

    uint8_t page[qdt::kFlashPageSize];
    const int pageRounds = 50;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
        qdt::FlashRead(handle, qdt::kCalibrationKey, qdt::kCalibrationAddress, sizeof page, page);
    }
    const double readMs = MicrosSince(start) / 1000.0 / pageRounds;

    start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
        // Alternate the first byte so every update has to erase and write the page.
        uint8_t value = static_cast<uint8_t>(i & 1);
        qdt::FlashUpdate(handle, qdt::kCalibrationKey, qdt::kCalibrationAddress, 1, &value);
    }
    const double updateMs = MicrosSince(start) / 1000.0 / pageRounds;

    QDM_Close(handle);
    server.Stop();

    std::printf("feedback exchange through the library (median): %8.1f us\n", library);
    std::printf("bare TCP ping-pong, same byte counts (median):  %8.1f us\n", bare);
    std::printf("ratio library / bare:                           %8.2f (goal <= 1.5)\n",
                bare > 0 ? library / bare : 0.0);
    std::printf("FlashRead of 4096 bytes (129 exchanges):        %8.2f ms\n", readMs);
    std::printf("FlashUpdate of one page (read, erase, write):   %8.2f ms\n", updateMs);
    return 0;
}
