/*
 * Turns epoch milliseconds, serials and counts into the short texts the dashboard shows, leaving
 * all zone handling to LocalTimeText.
 */
#include "qdts/dashboard_format.h"

#include <cstdio>

#include "qdts/local_time.h"

namespace qdts {

std::string TimeText(const std::string& zone, int64_t ms) {
    return LocalTimeText(zone, ms);
}

std::string DateText(const std::string& zone, int64_t ms) {
    // Keeps the first ten characters, the date at the front of the "YYYY-MM-DD hh:mm:ss" text.
    return LocalTimeText(zone, ms).substr(0, 10);
}

std::string SerialHex(uint64_t serial) {
    char text[24];
    // Pads to at least eight upper-case hex digits. A full 64-bit serial needs 18 characters plus
    // the terminator, which fits in 24.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(serial));
    return text;
}

std::string ProgramLabel(const std::string& program, const std::string& verb) {
    return program + " " + verb;
}

std::string PercentText(int64_t part, int64_t whole) {
    if (whole <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

}  // namespace qdts
