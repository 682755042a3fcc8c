// The simulated K5's analog-input stream: started and stopped through its
// enable register, it makes scans of the listed inputs at the scan rate on the
// station clock and keeps them in a bounded buffer until the data window is
// read. The protocol is the library's (dravlekm/stream_protocol.h).
#pragma once

#include <cstdint>
#include <memory>

#include "dravlekm/stream_protocol.h"
#include "sim/device_core.h"
#include "sim/k5_calibration.h"
#include "sim/k5_network.h"

namespace sim {

// The settling register the station writes before streaming (f32, plain).
constexpr uint16_t kStreamSettlingRegister = 4008;
// The device's stream buffer, in scans; beyond it the stream overflows.
constexpr int32_t kStreamBufferScans = 8192;

// The stream as the device runs it: settings, the scans made so far on the
// station clock, and the buffer of values not yet read.
struct K5StreamState {
    bool running = false;
    bool overflowed = false;
    double scanRate = 0.0;
    int32_t addressCount = 0;
    uint16_t addresses[qdm::kMaxStreamAddresses] = {};
    int64_t startNanos = 0;
    int64_t scansMade = 0;
    // Ring buffer of values, kStreamBufferScans scans.
    std::unique_ptr<float[]> buffer;
    int64_t bufferCapacity = 0;  // values
    int64_t head = 0;            // index of the oldest value
    int64_t count = 0;           // values buffered
    int32_t starts = 0;
};

// Every method is called with the unit's lock held. A scan converts the inputs
// as the converter does; the network faults may spoil or stall the stream.
class K5Stream {
  public:
    K5Stream(DeviceCore& core, const K5Calibration& converter, const K5Network& network);

    bool Running() const { return state_.running; }
    double ScanRate() const { return state_.scanRate; }
    int32_t Starts() const { return state_.starts; }

  private:
    int32_t Enable(const RegisterIo& io);
    int32_t Data(RegisterIo& io);
    // Makes the scans due by now; a buffer that cannot take them ends the stream.
    void Produce();
    float Value(uint16_t address) const;
    void Stop();

    DeviceCore& core_;
    const K5Calibration& converter_;
    const K5Network& network_;
    K5StreamState state_;
};

}  // namespace sim
