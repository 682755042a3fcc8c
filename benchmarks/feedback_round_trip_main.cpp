// Feedback round trips of the station's device layer against the "USB" device
// named by QDM_USB_ENDPOINT (a running simulated bench): the median and mean
// time of one read-frame transaction. Built natively and for Windows, so that
// scripts/bench-windows.sh can set the same program native and under wine
// against the same bench.
//   feedback_round_trip [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/feedback.h"
#include "dravlekm/QDM.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmup = 50;
constexpr int kDefaultRounds = 2000;
constexpr int32_t kSerialNumberRegister = 60000;

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
    if (rounds < 1) rounds = kDefaultRounds;
    int32_t handle = 0;
    const int32_t opened = QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle);
    if (opened != 0) {
        std::fprintf(stderr, "cannot open the unit at QDM_USB_ENDPOINT (%d)\n",
                     static_cast<int>(opened));
        return 1;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < kWarmup + rounds; ++i) {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, kSerialNumberRegister, 2, qdt::kFrameU32);
        const Clock::time_point start = Clock::now();
        const int32_t result = qdt::FeedbackTransaction(handle, 1, &frame);
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (result != 0) {
            std::fprintf(stderr, "exchange %d failed (%d)\n", i, static_cast<int>(result));
            QDM_Close(handle);
            return 1;
        }
        if (i >= kWarmup) micros.push_back(took);
    }
    QDM_Close(handle);
    double sum = 0;
    for (double m : micros) sum += m;
    std::sort(micros.begin(), micros.end());
    std::printf("feedback round trip: median %.1f us, mean %.1f us over %d rounds\n",
                micros[micros.size() / 2], sum / static_cast<double>(micros.size()), rounds);
    return 0;
}
