// The two image-loading tests: "Load Recovery Image" (an upgrade file found by
// the prefix "K5recovery_") and "Load web pages" (a raw file found by the
// prefix "PackedWebPages", written from the start of the device's flash).
// Their test functions are declared in firmware/test_functions.h.
#pragma once

#include <cstdint>

namespace qdt {

// The file prefix of the recovery image; the digits after it are the
// version times kRecoveryNameVersionScale.
constexpr char kRecoveryImagePrefix[] = "K5recovery_";
constexpr int kRecoveryImagePrefixLength = 11;
constexpr double kRecoveryNameVersionScale = 10000.0;

// Web pages: erased and written from the start of the flash.
constexpr char kWebPagesPrefix[] = "PackedWebPages";
constexpr uint32_t kWebPagesAddress = 0x000000;
constexpr int32_t kWebPagesPages = 512;
// Zero bytes after the file in its buffer, room for the rounding-up.
constexpr int64_t kWebPagesPadding = 16;
// Refusals of the web-page load, made before anything is erased.
constexpr int32_t kWebPagesTooLarge = 9;     // the write would run past the erased area
constexpr int32_t kWebPagesReadFailed = 10;  // the file could not be read to its end
// Empty, or shorter than one 4-byte word: the load would write little but padding.
constexpr int32_t kWebPagesTooShort = 11;
constexpr int64_t kWebPagesMinBytes = 4;

// Bytes written for a web-page file of size bytes: the size with its two lowest
// bits cleared, plus 4 (the file followed by 1 to 4 zero bytes).
int64_t WebPagesWriteLength(int64_t size);

// The version a recovery file name carries: the decimal number after the
// prefix (as atoi reads it) divided by kRecoveryNameVersionScale.
double RecoveryVersionFromName(const char* name);

}  // namespace qdt
