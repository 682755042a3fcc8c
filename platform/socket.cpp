/*
 * Gives SocketLayer's destructor its out-of-line definition and parses dotted IPv4 text.
 */
#include "platform/socket.h"

namespace qdt {

SocketLayer::~SocketLayer() = default;

bool ParseIpv4(const char* text, uint32_t* address) {
    if (text == nullptr) return false;
    uint32_t result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            // A part is one to three digits without a leading zero.
            if (digits == 3 || (digits == 1 && value == 0)) return false;
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || value > 255) return false;
        result = (result << 8) | value;
    }
    if (*p != '\0') return false;
    // The address is written only on success, and may be null when only validity is wanted.
    if (address != nullptr) *address = result;
    return true;
}

}  // namespace qdt
