// Trimming of text held in std::string_view (settings, scenario and command
// lines read by the tools beside the station).
#pragma once

#include <cstddef>
#include <string_view>

namespace qdt {

// text without any of the characters in chars at either end (a view into text).
inline std::string_view TrimChars(std::string_view text, std::string_view chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) + 1 - first);
}

}  // namespace qdt
