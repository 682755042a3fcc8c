// HTML built as text, escaped by default: whatever is written with << is shown
// as text (safe in element content and in quoted attribute values), so a text
// from the database or a request can only ever be text. Markup goes in only
// when marked as such: a string literal with the _html suffix, Markup{...}
// for markup made at run time, or another Html.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qdts {

// Text safe inside HTML element content and quoted attribute values. Control
// characters other than tab, line feed and carriage return (which a browser
// drops or shows as nothing) become U+FFFD, the replacement character.
std::string HtmlEscape(std::string_view text);
// Text safe as one value of a URL query string (percent-encoded UTF-8).
std::string UrlEncode(std::string_view text);

// Markup written as it is. Only for text this program made.
struct Markup {
    std::string_view text;
};

inline Markup operator""_html(const char* text, size_t size) {
    return Markup{std::string_view(text, size)};
}

class Html {
  public:
    Html& operator<<(std::string_view text);  // escaped
    Html& operator<<(const std::string& text) { return *this << std::string_view(text); }
    Html& operator<<(const char* text) { return *this << std::string_view(text); }
    Html& operator<<(Markup markup);
    Html& operator<<(const Html& html);
    Html& operator<<(int64_t n);  // decimal digits
    Html& operator<<(int n) { return *this << static_cast<int64_t>(n); }
    Html& operator<<(uint64_t n);
    // A character or a truth value is no number: say what to write.
    Html& operator<<(char) = delete;
    Html& operator<<(bool) = delete;

    // Markup from a format whose arguments are numbers (for SVG coordinates).
    Html& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }

  private:
    std::string text_;
};

}  // namespace qdts
