/*
 * Keeps a stop callback and its target in process-wide atomics and installs one handler for SIGINT
 * and SIGTERM that calls it; ClearStopTarget disarms the handler by clearing the target. Also
 * splits "host:port" text at its last colon.
 */
#include "sim/program_util.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

std::atomic<StopFunction> g_stop{nullptr};
std::atomic<void*> g_target{nullptr};

void OnSignal(int) {
    // Both values are read atomically inside the handler; a null target after ClearStopTarget
    // turns later signals into no-ops.
    void* target = g_target.load();
    const StopFunction stop = g_stop.load();
    if (target != nullptr && stop != nullptr) stop(target);
}

}  // namespace

void StopOnSignals(StopFunction stop, void* target) {
    g_stop.store(stop);
    g_target.store(target);
    // With sa_flags zero and no SA_RESETHAND, the handler stays installed after each delivery, so
    // repeated signals each call stop.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void ClearStopTarget() {
    g_target.store(nullptr);
}

bool ParseEndpoint(const char* text, std::string* host, uint16_t* port) {
    // The last colon separates host from port, so "a:b:80" gives host "a:b" and port 80.
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text || colon[1] == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(colon + 1, &end, 10);
    // Overflow sets errno, trailing text leaves end short of the terminator, and values over 65535
    // are refused. Host and port are written only after every check passes.
    if (errno != 0 || *end != '\0' || value > 65535) return false;
    host->assign(text, static_cast<size_t>(colon - text));
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace sim
