#include "qdts/log.h"

#include <cstdio>
#include <mutex>

#include "qdts/clock.h"
#include "qdts/report.h"

namespace qdts {

namespace {

std::mutex g_logMutex;

}  // namespace

void LogToStderr(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "%s %s\n", UtcText(NowMs()).c_str(), line.c_str());
}

}  // namespace qdts
