/*
 * Formats and copies text into caller-sized char buffers, cutting at the buffer's end and always
 * terminating. FormatTextV does all the formatting; FormatText, AppendFormat and the fixed-size
 * forms only start the va_list and pass it on. The append forms first find the end of the existing
 * text with TextLength, bounded by size - 1, so an unterminated buffer is cut rather than read
 * past.
 */
#include "base/text.h"

#include <cstdio>
#include <cstring>

namespace qdt {

int FormatTextV(char* buf, size_t size, const char* fmt, va_list args) {
    if (buf == nullptr || size == 0) return 0;
    // Every caller starts the list with va_start; the analyzer loses that
    // through the fixed-size forms' macro.
    int n = std::vsnprintf(buf, size, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    // A vsnprintf encoding error leaves buf empty and reports 0.
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length, so a text that did not fit keeps size - 1 characters:
    // size 8 with 12 wanted returns 7.
    if (static_cast<size_t>(n) >= size) return static_cast<int>(size - 1);
    return n;
}

int FormatText(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = FormatTextV(buf, size, fmt, args);
    va_end(args);
    return n;
}

int AppendFormat(char* buf, size_t size, const char* fmt, ...) {
    if (buf == nullptr || size == 0) return 0;
    size_t used = TextLength(buf, size - 1);
    // Terminating at used cuts an unterminated buffer to size - 1 characters before anything is
    // appended.
    buf[used] = '\0';
    va_list args;
    va_start(args, fmt);
    int n = FormatTextV(buf + used, size - used, fmt, args);
    va_end(args);
    // With no room left, size - used is 1, so n is 0 and the result stays used.
    return static_cast<int>(used) + n;
}

// Each expansion defines one fixed-size form; the array-reference parameter makes the size part of
// the call's type.
#define QDT_FIXED_FORM(NAME, SIZE)                     \
    int NAME(char(&buf)[SIZE], const char* fmt, ...) { \
        va_list args;                                  \
        va_start(args, fmt);                           \
        int n = FormatTextV(buf, SIZE, fmt, args);     \
        va_end(args);                                  \
        return n;                                      \
    }

QDT_FIXED_FORM(Format64, 64)
QDT_FIXED_FORM(Format128, 128)
QDT_FIXED_FORM(Format200, 200)
QDT_FIXED_FORM(Format256, 256)
QDT_FIXED_FORM(Format500, 500)
QDT_FIXED_FORM(Format5120, 5120)

#undef QDT_FIXED_FORM

size_t TextLength(const char* text, size_t max) {
    if (text == nullptr) return 0;
    // memchr reads at most max bytes; with no terminator among them the length is max.
    const void* end = std::memchr(text, '\0', max);
    return end == nullptr ? max : static_cast<size_t>(static_cast<const char*>(end) - text);
}

int CopyText(char* buf, size_t size, const char* src) {
    if (buf == nullptr || size == 0) return 0;
    size_t n = TextLength(src, size - 1);
    // memmove also handles a src that overlaps buf.
    if (n > 0) std::memmove(buf, src, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int AppendText(char* buf, size_t size, const char* src) {
    if (buf == nullptr || size == 0) return 0;
    size_t used = TextLength(buf, size - 1);
    // The source is limited to the room left, size - 1 - used, which cannot go below zero because
    // used is at most size - 1.
    size_t n = TextLength(src, size - 1 - used);
    if (n > 0) std::memmove(buf + used, src, n);
    buf[used + n] = '\0';
    return static_cast<int>(used + n);
}

}  // namespace qdt
