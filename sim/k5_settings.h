// Settings and housekeeping of the simulated K5: the start-up settings and the
// factory-settings command, the 40-byte device name, the real-time clock of the
// Max edition and its SD card. All of it lives in the unit's non-volatile
// memory and survives a restart; the clock keeps running through one.
#pragma once

#include <cstdint>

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

// Hardware-ID flag bit (register 60010) set while the SD card is mounted. Only a
// Max edition has the card slot.
constexpr uint32_t kHardwareIdSdCardFlag = 0x8;

struct K5SettingsState {
    bool factorySettings = true;
    // Device clock = PC calendar time + clockOffsetSeconds, plus the drift
    // accumulated since driftSinceSeconds at driftPpm.
    int64_t clockOffsetSeconds = 0;
    double driftPpm = 0.0;
    int64_t driftSinceSeconds = 0;
    // No card until a scenario puts one in, so that the flags read as set.
    bool sdCardInserted = false;
};

}  // namespace sim
