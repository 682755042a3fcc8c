// The bench's record of the faults it injects: one line per fault that fired,
// "<monotonic milliseconds> <kind>", appended to a file while one is set. A
// program that runs the station beside the bench (the chaos runner) reads it to
// learn which test each fault fell in.
#pragma once

#include <string>

namespace sim {

// Starts recording into path (appending); "" stops.
void SetFaultLog(const std::string& path);
// Records one fault that fired now. kind names it as the scenario key does,
// without its prefix (e.g. "no_reply_at", "meter.nan_read_at").
void LogFault(const char* kind);

}  // namespace sim
