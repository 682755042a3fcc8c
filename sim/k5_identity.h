// Identity of the simulated K5: the registers the station's identification and
// serial/MAC tests read, the start-up registers written when the device is
// opened, the recovery information header in flash, and the identity record in
// flash that the serial and MAC registers take up when the unit restarts.
#pragma once

#include <cstdint>

namespace sim {

// Hardware-ID flag bits (register 60010).
constexpr uint32_t kHardwareIdMaxFlag = 0x1;
constexpr uint32_t kHardwareIdWiFiFlag = 0x2;
// Flash flag bit (register 60100): the firmware does not know the flash chip.
constexpr uint32_t kFlashFlagUnknownChip = 0x40;

// The page the station's flash self-test erases and programs (web pages region).
constexpr uint32_t kFlashTestPage = 0x1FF000;

// Recovery information page: the recovery image's 128-byte header; bytes 8 to 11
// hold its version as a big-endian single-precision value.
constexpr uint32_t kRecoveryHeaderAddress = 0x382000;
constexpr uint32_t kRecoveryHeaderBytes = 128;
constexpr uint32_t kRecoveryHeaderMagic = 0x51444658;  // "QDFX"
constexpr uint32_t kRecoveryHeaderTypeOffset = 4;
constexpr uint32_t kRecoveryHeaderVersionOffset = 8;
constexpr uint32_t kRecoveryImageType = 100005021;
constexpr float kDefaultRecoveryVersion = 0.6606f;

// Serial number and MAC address the unit reports.
constexpr uint16_t kMacAddressRegister = 60020;  // 4 registers: 2 zero bytes, then the MAC
constexpr uint16_t kMacAddressRegisterCount = 4;
constexpr uint16_t kSerialNumberRegister = 60028;  // u32
constexpr uint32_t kDefaultSerialNumber = 450010000;
constexpr uint32_t kErasedSerialNumber = 0xFFFFFFFF;
constexpr uint64_t kDefaultMacAddress = 0x5A1D40002000;
constexpr uint64_t kMacAddressMask = 0xFFFFFFFFFFFF;
constexpr uint32_t kMacAddressBytes = 6;
// The MAC register and the MAC record both start with two zero bytes.
constexpr uint32_t kMacPaddingBytes = 2;

// Identity record in flash (identity region key). The marker, a zero word and
// the serial number are little-endian; the MAC record is two zero bytes and the
// six MAC bytes, most significant first.
constexpr uint32_t kIdentityRecordAddress = 0x3C3000;
constexpr uint32_t kIdentityMarker = 0x7DE1BE08;
constexpr uint32_t kIdentitySerialOffset = 8;
constexpr uint32_t kIdentityMacOffset = 20;
constexpr uint32_t kIdentityMacRecordBytes = 8;
constexpr uint32_t kIdentityRecordBytes = kIdentityMacOffset + kIdentityMacRecordBytes;

// Scenario state of the identity feature.
struct K5IdentityState {
    // The flash test page's bits are stuck at one: programming it answers success
    // and changes nothing, so only a read-back finds the fault.
    bool badTestPage = false;
};

}  // namespace sim
