// Network tests of the K5: the stream check the Ethernet test runs over its new
// connection. The test functions themselves are declared in k5/test_functions.h.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace qdt {

constexpr int kStreamCheckTextSize = 500;

// StreamCheck outcomes besides the final stream stop's result (0 on success).
constexpr int32_t kStreamBadCh0 = 1;  // second value (input 1) out of bounds
constexpr int32_t kStreamBadCh1 = 2;  // first value (input 0) out of bounds
constexpr int32_t kStreamBadCh3 = 3;  // fourth value (input 15) out of bounds
constexpr int32_t kStreamLibraryError = 4;

// Streams analog inputs 0, 1, 2 and 15 over the connection and checks one scan
// of each of 50 blocks against the loop-back levels. Writes its message into
// text. Returns the stop's result when every block was good, else one of the
// outcomes above. A failing block leaves the stream running.
int32_t StreamCheck(Env* env, int32_t handle, char (&text)[kStreamCheckTextSize]);

}  // namespace qdt
