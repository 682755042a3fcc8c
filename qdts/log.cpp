/*
 * Stamps log lines and writes them to standard error, and thins out repeated ones. LogToStderr
 * adds the UTC time and, under systemd, a journal priority, then writes each line whole under a
 * process-wide mutex. RateLimitedLog keeps one Window per key in a map behind its own mutex. Write
 * opens or renews a key's window, and the window's lines pass or are counted. A later Write or a
 * Flush ends windows, and End writes one summary line for each key that held lines back.
 */
#include "qdts/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "qdts/clock.h"
#include "qdts/report.h"

namespace qdts {

namespace {

// Serialises LogToStderr calls so that lines from concurrent callers do not interleave on standard
// error.
std::mutex g_logMutex;

}  // namespace

void LogToStderr(const std::string& line) {
    LogLevel lineLevel = LogLevel::kWarn;
    bool leveled = false;
    // A line counts as leveled only if it starts with a level name and a space. Otherwise it keeps
    // kWarn and gets "WARN " prepended, so "disk full" is written as "TIME WARN disk full".
    for (LogLevel level : {LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
        const std::string name = std::string(LogLevelName(level)) + " ";
        if (line.compare(0, name.size(), name) == 0) {
            lineLevel = level;
            leveled = true;
        }
    }
    // Under systemd (standard error connected to the journal) a "<N>" prefix
    // gives the journal the line's syslog priority.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    const char* priority = !journal                        ? ""
                           : lineLevel == LogLevel::kError ? "<3>"
                           : lineLevel == LogLevel::kWarn  ? "<4>"
                                                           : "<6>";
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "%s%s %s%s\n", priority, UtcText(NowMs()).c_str(), leveled ? "" : "WARN ",
                 line.c_str());
}

const char* LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kInfo:
            return "INFO";
        case LogLevel::kWarn:
            return "WARN";
        case LogLevel::kError:
            return "ERROR";
    }
    return "INFO";
}

std::string LogLine(LogLevel level, const std::string& message) {
    return std::string(LogLevelName(level)) + " " + message;
}

RateLimitedLog::RateLimitedLog(Sink sink, int burst, int64_t windowMs)
    : sink_(std::move(sink)), burst_(burst), windowMs_(windowMs) {}

// Runs with mutex_ held, whether called from Write or from Flush. windowMs_ / 1000 truncates, so a
// 1500 ms window reads "1 s".
void RateLimitedLog::End(const std::string& key, const Window& window) {
    if (window.suppressed == 0 || !sink_) return;
    sink_(LogLine(LogLevel::kWarn, "[" + key + "] suppressed " + std::to_string(window.suppressed) +
                                       " similar lines in the last " +
                                       std::to_string(windowMs_ / 1000) + " s"));
}

void RateLimitedLog::Write(const std::string& key, const std::string& line, int64_t nowMs) {
    bool pass = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(key);
        // A window is over once nowMs - startMs reaches windowMs_. With 60000 ms, a window started
        // at 0 ends at a write at 60000, and that write's line then opens a fresh window and
        // counts as its first.
        if (it != windows_.end() && nowMs - it->second.startMs >= windowMs_) {
            End(key, it->second);
            windows_.erase(it);
            it = windows_.end();
        }
        if (it == windows_.end()) it = windows_.emplace(key, Window{nowMs, 0, 0}).first;
        Window& window = it->second;
        if (window.written < burst_) {
            ++window.written;
            pass = true;
        } else {
            ++window.suppressed;
        }
    }
    // The line goes to the sink after the lock is released, unlike summaries, which End emits
    // under the lock.
    if (pass && sink_) sink_(line);
}

void RateLimitedLog::Flush(int64_t nowMs, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (all || nowMs - it->second.startMs >= windowMs_) {
            End(it->first, it->second);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qdts
