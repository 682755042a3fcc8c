// Where the server's parts (the station server and the dashboard) write their
// events: one line each.
#pragma once

#include <functional>
#include <string>

namespace qdts {

using LogFunction = std::function<void(const std::string& line)>;

// Writes "TIME message" lines to standard error, one whole line at a time.
void LogToStderr(const std::string& line);

}  // namespace qdts
