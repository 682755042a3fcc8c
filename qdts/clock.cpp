/*
 * Wall-clock time from the system clock, in milliseconds since the Unix epoch.
 */
#include "qdts/clock.h"

#include <chrono>

namespace qdts {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qdts
