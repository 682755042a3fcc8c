// Identity of the simulated K5: the identification registers (product id,
// versions, hardware-ID flags with the SD card's mount bit, flash chip), the
// serial number and MAC registers with the identity record in flash that they
// take up when the unit restarts, the recovery information header in flash,
// and the flash test page that may be bad.
#pragma once

#include <cstdint>

#include "sim/device_core.h"

namespace sim {

constexpr uint16_t kProductIdRegister = 60000;  // u32 holding the float's bits
constexpr uint16_t kHardwareVersionRegister = 60002;
constexpr uint16_t kFirmwareVersionRegister = 60004;
constexpr uint16_t kBootloaderVersionRegister = 60006;
constexpr uint16_t kHardwareIdFlagsRegister = 60010;
constexpr uint16_t kFlashChipIdRegister = 60040;
constexpr uint16_t kFlashFlagsRegister = 60100;

// Identity the model reports until a test sets other values.
constexpr float kDefaultProductId = 5.0f;
constexpr float kDefaultHardwareVersion = 1.30f;
constexpr float kDefaultFirmwareVersion = 1.0215f;
constexpr float kDefaultBootloaderVersion = 0.95f;

// Hardware-ID flag bits (register 60010). The SD card bit is set while a card
// is mounted, which only a Max edition (with its card slot) does.
constexpr uint32_t kHardwareIdMaxFlag = 0x1;
constexpr uint32_t kHardwareIdWiFiFlag = 0x2;
constexpr uint32_t kHardwareIdSdCardFlag = 0x8;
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
constexpr uint32_t kRecoveryImageLength = 131072;  // 32 pages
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
    // No card until a scenario puts one in, so that the flags read as set.
    bool sdCardInserted = false;
};

// Every method is called with the unit's lock held.
class K5Identity {
  public:
    // Defines the registers with their defaults and writes the factory's
    // recovery header into flash.
    explicit K5Identity(DeviceCore& core);

    void SetProductId(float id);
    void SetHardwareIdFlags(uint32_t flags);
    // The hardware-ID flags of an edition: Max and WiFi module fitted or not.
    void SetEdition(bool isMax, bool hasWiFi);
    void SetHardwareVersion(float version);
    void SetFirmwareVersion(float version);
    void SetBootloaderVersion(float version);
    void SetFlashChip(uint32_t chipId, uint32_t flags);
    void SetBadFlashTestPage(bool bad);
    // SD card in its slot; mounted (flag 0x8 of 60010) only on a Max edition.
    void SetSdCardInserted(bool inserted);
    // Writes the recovery header's version field (bytes 8 to 11, big-endian).
    void SetRecoveryVersion(float version);
    // The serial number and MAC the unit reports now; a restart replaces them
    // with what the identity record in flash holds (the defaults when erased).
    void SetReportedSerial(uint32_t serial);
    void SetReportedMac(uint64_t mac);
    uint32_t ReportedSerial() const;
    uint64_t ReportedMac() const;
    // Write the identity record's serial part (marker, zero word, serial) or its
    // MAC record directly into flash, as an earlier run would have left them.
    void StoreSerialRecord(uint32_t serial);
    void StoreMacRecord(uint64_t mac);

    // What the hardware-ID flags say: the Max edition, a WiFi module fitted.
    bool MaxEdition() const;
    bool WiFiFitted() const;

  private:
    uint32_t HardwareIdFlags() const;
    int32_t RefreshHardwareIdFlags(RegisterIo& io) const;
    // Restart: the serial and MAC registers take up the identity record.
    void LoadFromFlash();
    // A program command into the bad test page leaves its bytes erased.
    void ProgrammedBadPage(uint32_t address, uint32_t length);

    DeviceCore& core_;
    K5IdentityState state_;
};

}  // namespace sim
