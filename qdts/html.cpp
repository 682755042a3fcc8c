/*
 * Escapes text for HTML element content and quoted attributes, and percent-encodes query values.
 * The Html builder escapes every plain string written to it, appends Markup and other Html
 * unchanged, and writes integers as decimal digits. Format appends printf output cut to a fixed
 * buffer, so it suits short numeric markup only.
 */
#include "qdts/html.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qdts {

std::string HtmlEscape(std::string_view text) {
    std::string out;
    // Sized for the common case where most characters pass unchanged; each escape grows the string
    // past this.
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
            case '\r':
                out += c;
                break;
            default:
                // Only bytes below 0x20 and DEL are replaced; bytes of 0x80 and above pass
                // through, so UTF-8 multi-byte sequences stay whole.
                if (u < 0x20 || u == 0x7F) {
                    out += "&#xFFFD;";
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '_' || u == '.' || u == '~') {
            out += c;
        } else {
            // Every other byte becomes %XX from its high and low nibble: a space (0x20) gives %20,
            // UTF-8 "é" (0xC3 0xA9) gives %C3%A9.
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

Html& Html::operator<<(std::string_view text) {
    text_ += HtmlEscape(text);
    return *this;
}

Html& Html::operator<<(Markup markup) {
    text_ += markup.text;
    return *this;
}

Html& Html::operator<<(const Html& html) {
    text_ += html.text_;
    return *this;
}

Html& Html::operator<<(int64_t n) {
    text_ += std::to_string(n);
    return *this;
}

Html& Html::operator<<(uint64_t n) {
    text_ += std::to_string(n);
    return *this;
}

Html& Html::Format(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so a 300-character result appends only the 255 the
    // buffer holds; a zero or negative return appends nothing.
    if (n > 0) text_.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
    return *this;
}

}  // namespace qdts
