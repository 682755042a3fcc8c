/*
 * Keeps one process-wide append-mode file behind a mutex: SetFaultLog swaps it, and LogFault
 * writes a timestamped line while one is open.
 */
#include "sim/fault_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace sim {

namespace {

std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::FILE*& LogFile() {
    static std::FILE* file = nullptr;
    return file;
}

}  // namespace

void SetFaultLog(const std::string& path) {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (LogFile() != nullptr) std::fclose(LogFile());
    // A failed fopen leaves the log off, the same as an empty path.
    LogFile() = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

void LogFault(const char* kind) {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (LogFile() == nullptr) return;
    // The monotonic clock that the runner's own time stamps use.
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    std::fprintf(LogFile(), "%lld %s\n", ms, kind);
    // Flushed after each line so that a reader running beside the bench sees it at once.
    std::fflush(LogFile());
}

}  // namespace sim
