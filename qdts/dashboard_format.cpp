#include "qdts/dashboard_format.h"

#include <cstdio>

#include "qdts/report.h"

namespace qdts {

std::string TimeText(int64_t ms) {
    std::string text = UtcText(ms);
    return text.substr(0, 10) + " " + text.substr(11, 8);
}

std::string DateText(int64_t ms) {
    return UtcText(ms).substr(0, 10);
}

std::string SerialHex(uint64_t serial) {
    char text[24];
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
