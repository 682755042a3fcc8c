/*
 * Builds real-time deadlines on the steady clock, counting a negative timeout as zero, and turns
 * them back into milliseconds left, rounded up and held within int32 range.
 */
#include "platform/deadline.h"

#include <climits>

namespace qdt {

Deadline DeadlineAfterMs(int32_t timeoutMs) {
    return SteadyClock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

int32_t RemainingMs(Deadline deadline) {
    return RemainingMsAt(deadline, SteadyClock::now());
}

int32_t RemainingMsAt(Deadline deadline, Deadline now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

}  // namespace qdt
