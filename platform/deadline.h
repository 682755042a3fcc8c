// Deadlines of the socket waits, in real time (never scaled: a silent peer
// must not hang the station, and a slow one must get its real time). A wait
// made of several calls (a connect, a send, a reply in pieces) keeps one
// deadline and gives each call the time that is left.
#pragma once

#include <chrono>
#include <cstdint>

namespace qdt {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The moment timeoutMs real milliseconds from now (now for zero or less).
Deadline DeadlineAfterMs(int32_t timeoutMs);

// Whole milliseconds left from now until deadline, rounded up, so that a wait
// given them never ends before the deadline: a reply that arrives within its
// limit is never a time-out. 0 once the deadline has passed.
int32_t RemainingMs(Deadline deadline);
// As RemainingMs, from the given moment.
int32_t RemainingMsAt(Deadline deadline, Deadline now);

}  // namespace qdt
