// Bounded text helpers for the station's fixed-size character buffers. Every
// formatted or copied text is cut to its buffer and always terminated; nothing
// in the station fills a buffer any other way.
#pragma once

#include <cstdarg>
#include <cstddef>

#define QDT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace qdt {

// printf-style formatting into buf of size bytes. Returns the length of the text
// left in buf (less than size). A size of 0 writes nothing and returns 0.
int FormatText(char* buf, size_t size, const char* fmt, ...) QDT_PRINTF(3, 4);
int FormatTextV(char* buf, size_t size, const char* fmt, va_list args);
// Formats at the end of the text already in buf, cutting to size.
int AppendFormat(char* buf, size_t size, const char* fmt, ...) QDT_PRINTF(3, 4);

// The fixed-size forms; the array type makes the size part of the call.
int Format64(char (&buf)[64], const char* fmt, ...) QDT_PRINTF(2, 3);
int Format128(char (&buf)[128], const char* fmt, ...) QDT_PRINTF(2, 3);
int Format200(char (&buf)[200], const char* fmt, ...) QDT_PRINTF(2, 3);
int Format256(char (&buf)[256], const char* fmt, ...) QDT_PRINTF(2, 3);
int Format500(char (&buf)[500], const char* fmt, ...) QDT_PRINTF(2, 3);
int Format5120(char (&buf)[5120], const char* fmt, ...) QDT_PRINTF(2, 3);

// Copies src (null counts as empty) into buf, cut to size. Returns the copied length.
int CopyText(char* buf, size_t size, const char* src);
// Appends src to the text in buf, cut to size. Returns the resulting length.
int AppendText(char* buf, size_t size, const char* src);
// Bounded length: at most max characters are examined.
size_t TextLength(const char* text, size_t max);

template <size_t N>
int CopyText(char (&buf)[N], const char* src) {
    return CopyText(buf, N, src);
}
template <size_t N>
int AppendText(char (&buf)[N], const char* src) {
    return AppendText(buf, N, src);
}

}  // namespace qdt
