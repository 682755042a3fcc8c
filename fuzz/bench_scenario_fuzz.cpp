// The simulated bench's scenario parser: scenario text of any bytes.
#include <cstdint>
#include <string>

#include "sim/bench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Scenario scenario;
    std::string error;
    sim::ParseScenario(text, &scenario, &error);
    return 0;
}
