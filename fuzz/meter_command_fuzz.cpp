// The simulated meter's command parser: any bytes from the station, in pieces,
// with the answers collected as the driver collects them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/meter_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    FuzzedDataProvider input(data, size);
    sim::MeterModel meter{env};
    meter.SetLevel(input.ConsumeFloatingPoint<double>());
    for (int i = 0; i < 32 && input.remaining_bytes() > 0; ++i) {
        const std::string piece = input.ConsumeRandomLengthString(300);
        meter.Receive(piece.data(), piece.size());
        env->Advance(input.ConsumeIntegralInRange<int64_t>(0, 30000));
        char out[512];
        while (meter.Pending() > 0) {
            if (meter.Send(out, sizeof out) == 0) break;
        }
    }
    return 0;
}
