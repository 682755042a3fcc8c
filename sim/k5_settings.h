// Settings and housekeeping of the simulated K5: the start-up settings and the
// factory-settings command, the 40-byte device name and the real-time clock of the
// Max edition. All of it lives in the unit's non-volatile memory and survives a
// restart; the clock keeps running through one.
#pragma once

#include <cstdint>

#include "sim/device_core.h"
#include "sim/k5_identity.h"

namespace sim {

// Start-up settings: 49000 reads 1 while the unit starts with factory settings;
// writing the confirmation key to 49004 returns it to them.
constexpr uint16_t kStartupSettingsRegister = 49000;  // u32, read
constexpr uint16_t kFactorySettingsRegister = 49004;  // u32, write
constexpr uint32_t kFactoryDefaultsKey = 0x71B9A05D;
constexpr uint32_t kStartupSettingsFactory = 1;
constexpr uint32_t kStartupSettingsCustom = 0;

// Device name: 20 registers of raw bytes, NUL-padded; erased (0xFF) on a new unit.
constexpr uint16_t kDeviceNameRegister = 60500;
constexpr uint16_t kDeviceNameRegisterCount = 20;
constexpr uint32_t kDeviceNameBytes = 2 * kDeviceNameRegisterCount;
constexpr uint8_t kErasedNameByte = 0xFF;

// Real-time clock (Max edition only), seconds since 1970 UTC. A unit without it
// reads 0 and ignores a set.
constexpr uint16_t kClockRegister = 61500;     // u32, read
constexpr uint16_t kClockSetRegister = 61504;  // u32, write

struct K5SettingsState {
    bool factorySettings = true;
    // Device clock = PC calendar time + clockOffsetSeconds, plus the drift
    // accumulated since driftSinceSeconds at driftPpm.
    int64_t clockOffsetSeconds = 0;
    double driftPpm = 0.0;
    int64_t driftSinceSeconds = 0;
};

// Every method is called with the unit's lock held. The clock is the Max
// edition's, which the identity tells.
class K5Settings {
  public:
    K5Settings(DeviceCore& core, const K5Identity& identity);

    // Everything here survives a restart.
    void SetStartupSettingsFactory(bool factory);
    bool StartupSettingsFactory() const;
    // The 40 name bytes as stored: a shorter text is NUL-padded, a longer one cut.
    void SetDeviceName(const char* name);
    void SetDeviceNameBytes(const uint8_t* bytes);  // kDeviceNameBytes bytes
    void DeviceNameBytes(uint8_t* out) const;       // kDeviceNameBytes bytes
    // Device clock relative to the PC's calendar time, and a drift in parts per
    // million from now on. Only a Max edition has the clock.
    void SetClockOffset(int64_t seconds);
    void SetClockDrift(double ppm);
    // The device clock now (0 on a unit without it).
    uint32_t DeviceClock() const;

  private:
    // Whole seconds drifted from driftSinceSeconds to now.
    int64_t DriftedSeconds(int64_t now) const;

    DeviceCore& core_;
    const K5Identity& identity_;
    K5SettingsState state_;
};

}  // namespace sim
