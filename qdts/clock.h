// The server's wall clock, shared by the write side (allocation and upload
// times) and the read side (the dashboard's default period).
#pragma once

#include <cstdint>

namespace qdts {

// Wall-clock time in UTC milliseconds.
int64_t NowMs();

}  // namespace qdts
