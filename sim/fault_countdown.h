// The countdown faults of the simulated units: a field N > 0 makes the Nth
// event from now fail, a flag makes every one fail.
#pragma once

#include <cstdint>

namespace sim {

// True when a countdown fault fires on this event; counts the event down.
inline bool FaultFires(int32_t* countdown, bool every) {
    if (every) return true;
    if (*countdown <= 0) return false;
    --*countdown;
    return *countdown == 0;
}

}  // namespace sim
