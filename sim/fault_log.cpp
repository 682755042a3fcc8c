#include "sim/fault_log.h"

#include <time.h>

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
    LogFile() = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

void LogFault(const char* kind) {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (LogFile() == nullptr) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    std::fprintf(LogFile(), "%lld %s\n", ms, kind);
    std::fflush(LogFile());
}

}  // namespace sim
