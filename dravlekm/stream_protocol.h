// The streaming protocol between the library and the device, over plain
// register reads and writes: the stream's settings, the enable register and
// the data window that the library polls. The simulated device serves the
// same registers from these values.
#pragma once

#include <cstdint>

namespace qdm {

// Settings, written before the stream is enabled.
constexpr int32_t kStreamScanRateRegister = 4000;      // f32: requested; after a start, in use
constexpr int32_t kStreamAddressCountRegister = 4002;  // u32: addresses in one scan
constexpr int32_t kStreamScanListRegister = 4100;      // u32 each, at + 2i: the scan's addresses
// 1 starts the stream with the settings above, 0 stops it.
constexpr int32_t kStreamEnableRegister = 4990;  // u32
constexpr uint32_t kStreamEnableOn = 1;
constexpr uint32_t kStreamEnableOff = 0;

// Data window: a read of kStreamPacketHeaderRegisters up to kStreamPacketRegisters
// registers takes the oldest buffered values. Layout: status (u16), number of
// values in this packet (u16), values still buffered after it (u32), then the
// values as f32, scan after scan, each scan in scan-list order; unused
// registers read 0.
constexpr int32_t kStreamDataRegister = 4500;
constexpr int32_t kStreamPacketHeaderRegisters = 4;
constexpr int32_t kStreamPacketRegisters = 125;
constexpr int32_t kStreamRegistersPerValue = 2;
constexpr int32_t kMaxStreamValuesPerPacket =
    (kStreamPacketRegisters - kStreamPacketHeaderRegisters) / kStreamRegistersPerValue;

// Packet status.
constexpr uint16_t kStreamStatusRunning = 0;
constexpr uint16_t kStreamStatusNotRunning = 1;  // never started, stopped, or the unit restarted
constexpr uint16_t kStreamStatusOverflow = 2;    // the device's buffer overflowed: stream ended

// Device limits.
constexpr int32_t kMaxStreamAddresses = 32;
constexpr double kMinStreamScanRate = 0.1;
constexpr double kMaxStreamScanRate = 100000.0;

// Device error codes (extended exception form) of the enable write.
constexpr int32_t kStreamDeviceAlreadyRunning = 203;  // running already, with its settings
constexpr int32_t kStreamDeviceBadSettings = 2940;    // count, scan list or rate not accepted

}  // namespace qdm
