// The simulated K5's analog-input stream: started and stopped through its
// enable register, it makes scans of the listed inputs at the scan rate on the
// station clock and keeps them in a bounded buffer until the data window is read.
#include "sim/k5_stream.h"

#include <cmath>
#include <cstring>
#include <new>

#include "dravlekm/stream_protocol.h"
#include "platform/env.h"
#include "sim/register_words.h"

namespace sim {

namespace {

constexpr double kNanosPerSecond = 1e9;
// The device times its scans by whole ticks of this clock.
constexpr double kStreamClockHz = 1e6;
// Absorbs rounding when the elapsed time is an exact number of scan periods.
constexpr double kScanCountSlack = 1e-9;

// Streamable addresses: the volts registers of the analog inputs (input n at
// kAnalogVoltsBase + 2n).
bool Streamable(uint32_t address) {
    return address % 2 == 0 && address < kAnalogVoltsBase + 2u * kAnalogInputCount;
}

}  // namespace

K5Stream::K5Stream(DeviceCore& core, const K5Calibration& converter, const K5Network& network)
    : core_(core), converter_(converter), network_(network) {
    core_.Add(qdm::kStreamScanRateRegister, 2, RegisterType::kF32, kAccessReadWrite);
    core_.Add(qdm::kStreamAddressCountRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kStreamSettlingRegister, 2, RegisterType::kF32, kAccessReadWrite);
    for (int i = 0; i < qdm::kMaxStreamAddresses; ++i) {
        core_.Add(static_cast<uint16_t>(qdm::kStreamScanListRegister + 2 * i), 2,
                  RegisterType::kU32, kAccessReadWrite);
    }
    core_.Add(qdm::kStreamEnableRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) { return Enable(io); });
    core_.AddBuffer(
        qdm::kStreamDataRegister, qdm::kStreamPacketHeaderRegisters, qdm::kStreamPacketRegisters,
        kAccessRead, [this](RegisterIo& io) { return Data(io); }, nullptr);
    // A restart ends the stream.
    core_.OnRestart([this] {
        Stop();
        core_.Registers().SetU32(qdm::kStreamEnableRegister, qdm::kStreamEnableOff);
    });
}

void K5Stream::Stop() {
    state_.running = false;
    state_.overflowed = false;
    state_.count = 0;
}

int32_t K5Stream::Enable(const RegisterIo& io) {
    if (U32FromWords(io.words) == qdm::kStreamEnableOff) {
        Stop();
        return 0;
    }
    if (state_.running) return qdm::kStreamDeviceAlreadyRunning;
    float rate = 0.0f;
    uint32_t count = 0;
    core_.Registers().GetF32(qdm::kStreamScanRateRegister, &rate);
    core_.Registers().GetU32(qdm::kStreamAddressCountRegister, &count);
    if (!(rate >= qdm::kMinStreamScanRate && rate <= qdm::kMaxStreamScanRate) || count < 1 ||
        count > static_cast<uint32_t>(qdm::kMaxStreamAddresses)) {
        return qdm::kStreamDeviceBadSettings;
    }
    uint16_t addresses[qdm::kMaxStreamAddresses];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t address = 0;
        core_.Registers().GetU32(qdm::kStreamScanListRegister + 2 * i, &address);
        if (!Streamable(address)) return qdm::kStreamDeviceBadSettings;
        addresses[i] = static_cast<uint16_t>(address);
    }
    // The scan period is a whole number of clock ticks; the rate in use is read back.
    const double ticks = std::round(kStreamClockHz / rate);
    const double inUse = kStreamClockHz / (ticks < 1.0 ? 1.0 : ticks);
    core_.Registers().SetF32(qdm::kStreamScanRateRegister, static_cast<float>(inUse));

    const int64_t capacity = static_cast<int64_t>(kStreamBufferScans) * count;
    if (state_.bufferCapacity < capacity) {
        state_.buffer.reset(new (std::nothrow) float[capacity]);
        state_.bufferCapacity = state_.buffer ? capacity : 0;
        if (!state_.buffer) return qdm::kStreamDeviceBadSettings;
    }
    state_.running = true;
    state_.overflowed = false;
    state_.scanRate = inUse;
    state_.addressCount = static_cast<int32_t>(count);
    std::memcpy(state_.addresses, addresses, sizeof addresses[0] * count);
    state_.startNanos = core_.Clock().NowNanos();
    state_.scansMade = 0;
    state_.head = 0;
    state_.count = 0;
    ++state_.starts;
    return 0;
}

float K5Stream::Value(uint16_t address) const {
    const int input = address / 2;
    if (network_.Faults().streamBadInput == input) {
        return static_cast<float>(network_.Faults().streamBadVolts);
    }
    return converter_.InputVolts(input);
}

void K5Stream::Produce() {
    if (!state_.running) return;
    const double elapsed =
        static_cast<double>(core_.Clock().NowNanos() - state_.startNanos) / kNanosPerSecond;
    int64_t due = static_cast<int64_t>(std::floor(elapsed * state_.scanRate + kScanCountSlack));
    const int64_t stall = network_.Faults().streamStallAfterScans;
    if (stall > 0 && due > stall) due = stall;
    const int64_t newScans = due - state_.scansMade;
    if (newScans <= 0) return;
    const int64_t freeScans = (state_.bufferCapacity - state_.count) / state_.addressCount;
    if (newScans > freeScans) {
        state_.running = false;
        state_.overflowed = true;
        state_.count = 0;
        return;
    }
    // Each scan converts the inputs in scan-list order, as a reading would.
    for (int64_t s = 0; s < newScans; ++s) {
        for (int32_t a = 0; a < state_.addressCount; ++a) {
            state_.buffer[(state_.head + state_.count) % state_.bufferCapacity] =
                Value(state_.addresses[a]);
            ++state_.count;
        }
    }
    state_.scansMade = due;
}

int32_t K5Stream::Data(RegisterIo& io) {
    Produce();
    std::memset(io.words, 0, sizeof io.words[0] * io.count);
    uint16_t status = qdm::kStreamStatusRunning;
    if (state_.overflowed) {
        status = qdm::kStreamStatusOverflow;
    } else if (!state_.running) {
        status = qdm::kStreamStatusNotRunning;
    }
    int64_t n = 0;
    if (status == qdm::kStreamStatusRunning) {
        n = (io.count - qdm::kStreamPacketHeaderRegisters) / qdm::kStreamRegistersPerValue;
        if (n > state_.count) n = state_.count;
    }
    uint16_t* values = io.words + qdm::kStreamPacketHeaderRegisters;
    for (int64_t i = 0; i < n; ++i) {
        F32ToWords(state_.buffer[state_.head], values + qdm::kStreamRegistersPerValue * i);
        state_.head = (state_.head + 1) % state_.bufferCapacity;
        --state_.count;
    }
    io.words[0] = status;
    io.words[1] = static_cast<uint16_t>(n);
    U32ToWords(static_cast<uint32_t>(state_.count), io.words + 2);
    return 0;
}

}  // namespace sim
