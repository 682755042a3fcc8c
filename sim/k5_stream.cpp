// The simulated K5's analog-input stream: started and stopped through its
// enable register, it makes scans of the listed inputs at the scan rate on the
// station clock and keeps them in a bounded buffer until the data window is read.
#include <cmath>
#include <cstring>
#include <new>

#include "dravlekm/stream_protocol.h"
#include "platform/env.h"
#include "sim/k5_model.h"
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

void K5Model::DefineStream() {
    core_.Add(qdm::kStreamScanRateRegister, 2, RegisterType::kF32, kAccessReadWrite);
    core_.Add(qdm::kStreamAddressCountRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kStreamSettlingRegister, 2, RegisterType::kF32, kAccessReadWrite);
    for (int i = 0; i < qdm::kMaxStreamAddresses; ++i) {
        core_.Add(static_cast<uint16_t>(qdm::kStreamScanListRegister + 2 * i), 2,
                  RegisterType::kU32, kAccessReadWrite);
    }
    core_.Add(qdm::kStreamEnableRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) { return StreamEnable(io); });
    core_.AddBuffer(
        qdm::kStreamDataRegister, qdm::kStreamPacketHeaderRegisters, qdm::kStreamPacketRegisters,
        kAccessRead, [this](RegisterIo& io) { return StreamData(io); }, nullptr);
    // A restart ends the stream.
    core_.OnRestart([this] {
        stream_.running = false;
        stream_.overflowed = false;
        stream_.count = 0;
        registers_.SetU32(qdm::kStreamEnableRegister, qdm::kStreamEnableOff);
    });
}

int32_t K5Model::StreamEnable(const RegisterIo& io) {
    if (U32FromWords(io.words) == qdm::kStreamEnableOff) {
        stream_.running = false;
        stream_.overflowed = false;
        stream_.count = 0;
        return 0;
    }
    if (stream_.running) return qdm::kStreamDeviceAlreadyRunning;
    float rate = 0.0f;
    uint32_t count = 0;
    registers_.GetF32(qdm::kStreamScanRateRegister, &rate);
    registers_.GetU32(qdm::kStreamAddressCountRegister, &count);
    if (!(rate >= qdm::kMinStreamScanRate && rate <= qdm::kMaxStreamScanRate) || count < 1 ||
        count > static_cast<uint32_t>(qdm::kMaxStreamAddresses)) {
        return qdm::kStreamDeviceBadSettings;
    }
    uint16_t addresses[qdm::kMaxStreamAddresses];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t address = 0;
        registers_.GetU32(qdm::kStreamScanListRegister + 2 * i, &address);
        if (!Streamable(address)) return qdm::kStreamDeviceBadSettings;
        addresses[i] = static_cast<uint16_t>(address);
    }
    // The scan period is a whole number of clock ticks; the rate in use is read back.
    const double ticks = std::round(kStreamClockHz / rate);
    const double inUse = kStreamClockHz / (ticks < 1.0 ? 1.0 : ticks);
    registers_.SetF32(qdm::kStreamScanRateRegister, static_cast<float>(inUse));

    const int64_t capacity = static_cast<int64_t>(kStreamBufferScans) * count;
    if (stream_.bufferCapacity < capacity) {
        stream_.buffer.reset(new (std::nothrow) float[capacity]);
        stream_.bufferCapacity = stream_.buffer ? capacity : 0;
        if (!stream_.buffer) return qdm::kStreamDeviceBadSettings;
    }
    stream_.running = true;
    stream_.overflowed = false;
    stream_.scanRate = inUse;
    stream_.addressCount = static_cast<int32_t>(count);
    std::memcpy(stream_.addresses, addresses, sizeof addresses[0] * count);
    stream_.startNanos = qdt::GetEnv()->NowNanos();
    stream_.scansMade = 0;
    stream_.head = 0;
    stream_.count = 0;
    ++stream_.starts;
    return 0;
}

float K5Model::StreamValueLocked(uint16_t address) const {
    const int input = address / 2;
    if (network_.faults.streamBadInput == input) {
        return static_cast<float>(network_.faults.streamBadVolts);
    }
    return InputVoltsLocked(input);
}

// Makes the scans due by now; a buffer that cannot take them ends the stream.
void K5Model::StreamProduceLocked() {
    if (!stream_.running) return;
    const double elapsed =
        static_cast<double>(qdt::GetEnv()->NowNanos() - stream_.startNanos) / kNanosPerSecond;
    int64_t due = static_cast<int64_t>(std::floor(elapsed * stream_.scanRate + kScanCountSlack));
    const int64_t stall = network_.faults.streamStallAfterScans;
    if (stall > 0 && due > stall) due = stall;
    const int64_t newScans = due - stream_.scansMade;
    if (newScans <= 0) return;
    const int64_t freeScans = (stream_.bufferCapacity - stream_.count) / stream_.addressCount;
    if (newScans > freeScans) {
        stream_.running = false;
        stream_.overflowed = true;
        stream_.count = 0;
        return;
    }
    // Each scan converts the inputs in scan-list order, as a reading would.
    for (int64_t s = 0; s < newScans; ++s) {
        for (int32_t a = 0; a < stream_.addressCount; ++a) {
            stream_.buffer[(stream_.head + stream_.count) % stream_.bufferCapacity] =
                StreamValueLocked(stream_.addresses[a]);
            ++stream_.count;
        }
    }
    stream_.scansMade = due;
}

int32_t K5Model::StreamData(RegisterIo& io) {
    StreamProduceLocked();
    std::memset(io.words, 0, sizeof io.words[0] * io.count);
    uint16_t status = qdm::kStreamStatusRunning;
    if (stream_.overflowed) {
        status = qdm::kStreamStatusOverflow;
    } else if (!stream_.running) {
        status = qdm::kStreamStatusNotRunning;
    }
    int64_t n = 0;
    if (status == qdm::kStreamStatusRunning) {
        n = (io.count - qdm::kStreamPacketHeaderRegisters) / qdm::kStreamRegistersPerValue;
        if (n > stream_.count) n = stream_.count;
    }
    uint16_t* values = io.words + qdm::kStreamPacketHeaderRegisters;
    for (int64_t i = 0; i < n; ++i) {
        F32ToWords(stream_.buffer[stream_.head], values + qdm::kStreamRegistersPerValue * i);
        stream_.head = (stream_.head + 1) % stream_.bufferCapacity;
        --stream_.count;
    }
    io.words[0] = status;
    io.words[1] = static_cast<uint16_t>(n);
    U32ToWords(static_cast<uint32_t>(stream_.count), io.words + 2);
    return 0;
}

bool K5Model::StreamRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.running;
}

double K5Model::StreamScanRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.scanRate;
}

int32_t K5Model::StreamStarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.starts;
}

}  // namespace sim
