// The meter's replies on the serial port: an identification, then reading
// replies of any bytes for any readings-per-trigger count, collected through
// the driver's non-blocking poll.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "meter/meter.h"
#include "platform/fake_platform.h"
#include "platform/serial_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    FuzzedDataProvider input(data, size);
    qdt::FakeSerialSystem system;
    qdt::ScriptedSerialPeer peer;
    system.Attach(qdt::kMeterPortNames[0], &peer);
    const qdt::Platform platform = qdt::PlatformWith(env, nullptr, &system);
    {
        qdt::Meter meter(&platform);
        // Whatever answers the identification attempts.
        peer.toSend = input.ConsumeRandomLengthString(400);
        meter.Open();
        if (meter.IsOpen()) {
            meter.Config(input.ConsumeIntegralInRange<int32_t>(0, 3));
            meter.SetNumSamples(input.ConsumeIntegralInRange<int32_t>(-2, 70));
            for (int read = 0; read < 3 && input.remaining_bytes() > 0; ++read) {
                double readings[qdt::kMeterMaxSamples];
                meter.StartRead();
                peer.toSend = input.ConsumeRandomLengthString(3000);
                qdt::ReadMeter(&meter, readings);
            }
            meter.Close();
        }
    }
    return 0;
}
