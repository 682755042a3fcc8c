// Conversions of the device library's doubles to the station's whole numbers.
#pragma once

#include <cmath>
#include <cstdint>

namespace qdt {

// A double from the device library as an unsigned 32-bit whole number,
// truncated. Values below 0 and NaN give 0; values from 2^32 up give 0xFFFFFFFF.
inline uint32_t TruncateToU32(double value) {
    constexpr double kTwoTo32 = 4294967296.0;
    if (std::isnan(value) || value < 0.0) return 0;
    if (value >= kTwoTo32) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

}  // namespace qdt
