// The server's log: one line per event, with its level, on standard error
// (the service manager's journal takes it), and a rate limit for the events
// an outsider can cause at will (refused hellos, refused connections), so
// that a guessing loop cannot write thousands of lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qdts {

// Takes one line of the log, "LEVEL message" (LogLine).
using LogFunction = std::function<void(const std::string& line)>;

// Writes "TIME LEVEL message" lines to standard error, one whole line at a
// time; a line without a level (the dashboard reports only its problems) is a
// warning.
void LogToStderr(const std::string& line);

enum class LogLevel { kInfo, kWarn, kError };

// "INFO", "WARN" or "ERROR".
const char* LogLevelName(LogLevel level);

// "LEVEL message", the form every line handed to a LogFunction takes.
std::string LogLine(LogLevel level, const std::string& message);

// Passes on the first `burst` lines of each key in a window of `windowMs`;
// the rest of the window's lines of that key are counted, and once the window
// is over one line says how many were held back.
class RateLimitedLog {
  public:
    using Sink = std::function<void(const std::string& line)>;
    RateLimitedLog(Sink sink, int burst, int64_t windowMs);

    // Writes line (already "LEVEL message") unless its key is over its burst.
    void Write(const std::string& key, const std::string& line, int64_t nowMs);
    // Ends the windows over by nowMs (all of them when `all`), writing a
    // "suppressed" line for each key that held lines back.
    void Flush(int64_t nowMs, bool all = false);

  private:
    struct Window {
        int64_t startMs = 0;
        int written = 0;
        int64_t suppressed = 0;
    };
    void End(const std::string& key, const Window& window);

    Sink sink_;
    int burst_;
    int64_t windowMs_;
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

}  // namespace qdts
