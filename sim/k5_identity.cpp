// The simulated K5's identity: serial number and MAC registers loaded from the
// identity record on restart, the recovery header, the flash test page fault,
// the start-up registers, and the scenario setters of the identification
// registers defined with the model's core.
#include <cstring>

#include "base/byte_order.h"
#include "sim/k5_model.h"

namespace sim {

namespace {

// Registers the station writes right after opening the device.
constexpr uint16_t kStreamEnableRegister = 4990;      // u32
constexpr uint16_t kStartupRegisterA = 48005;         // u16
constexpr uint16_t kStartupRegisterB = 48003;         // u16
constexpr uint16_t kStartupRegisterC = 48004;         // u16
constexpr uint16_t kStartupRegisterD = 43990;         // u16
constexpr uint16_t kJigAnalogOutputRegister = 30014;  // f32

bool RangesOverlap(uint32_t a, uint32_t aLength, uint32_t b, uint32_t bLength) {
    return a < b + bLength && b < a + aLength;
}

void MacToBytes(uint64_t mac, uint8_t* bytes) {
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(mac >> (8 * (kMacAddressBytes - 1 - i)));
    }
}

uint64_t MacFromBytes(const uint8_t* bytes) {
    uint64_t mac = 0;
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) mac = (mac << 8) | bytes[i];
    return mac;
}

}  // namespace

void K5Model::DefineIdentity() {
    core_.Add(kMacAddressRegister, kMacAddressRegisterCount, RegisterType::kBytes, kAccessRead);
    core_.Add(kSerialNumberRegister, 2, RegisterType::kU32, kAccessRead);
    registers_.SetU32(kSerialNumberRegister, kDefaultSerialNumber);
    SetReportedMacLocked(kDefaultMacAddress);

    // A unit leaves the factory with a recovery image whose header is in place.
    uint8_t header[kRecoveryHeaderBytes] = {};
    qdt::PutU32BE(header, kRecoveryHeaderMagic);
    qdt::PutU32BE(header + kRecoveryHeaderTypeOffset, kRecoveryImageType);
    qdt::PutF32BE(header + kRecoveryHeaderVersionOffset, kDefaultRecoveryVersion);
    flash_.RawWrite(kRecoveryHeaderAddress, header, sizeof header);

    core_.OnRestart([this] { LoadIdentityFromFlash(); });
    core_.OnProgrammed([this](uint32_t address, uint32_t length) {
        if (!identity_.badTestPage ||
            !RangesOverlap(address, length, kFlashTestPage, kFlashPageSize)) {
            return;
        }
        // Stuck at one: the programmed bytes of the page read erased again.
        const uint32_t start = address > kFlashTestPage ? address : kFlashTestPage;
        const uint32_t end = address + length < kFlashTestPage + kFlashPageSize
                                 ? address + length
                                 : kFlashTestPage + kFlashPageSize;
        uint8_t erased[kFlashPageSize];
        std::memset(erased, kFlashErasedByte, sizeof erased);
        flash_.RawWrite(start, erased, end - start);
    });
}

void K5Model::DefineStartupRegisters() {
    struct Plain {
        uint16_t address;
        uint16_t count;
        RegisterType type;
    };
    const Plain plain[] = {
        {kStreamEnableRegister, 2, RegisterType::kU32},
        {kStartupRegisterA, 1, RegisterType::kU16},
        {kStartupRegisterB, 1, RegisterType::kU16},
        {kStartupRegisterC, 1, RegisterType::kU16},
        {kStartupRegisterD, 1, RegisterType::kU16},
        {kJigAnalogOutputRegister, 2, RegisterType::kF32},
    };
    for (const Plain& p : plain) {
        if (registers_.Find(p.address) == nullptr) {
            core_.Add(p.address, p.count, p.type, kAccessReadWrite);
        }
    }
}

void K5Model::LoadIdentityFromFlash() {
    uint8_t record[kIdentityRecordBytes];
    if (flash_.RawRead(kIdentityRecordAddress, record, sizeof record) != 0) return;
    const uint32_t serial = qdt::GetU32LE(record + kIdentitySerialOffset);
    const bool serialValid =
        qdt::GetU32LE(record) == kIdentityMarker && serial != kErasedSerialNumber;
    registers_.SetU32(kSerialNumberRegister, serialValid ? serial : kDefaultSerialNumber);

    const uint8_t* macBytes = record + kIdentityMacOffset + kMacPaddingBytes;
    bool macErased = true;
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) {
        if (macBytes[i] != kFlashErasedByte) macErased = false;
    }
    SetReportedMacLocked(macErased ? kDefaultMacAddress : MacFromBytes(macBytes));
}

void K5Model::SetReportedMacLocked(uint64_t mac) {
    uint8_t bytes[2 * kMacAddressRegisterCount] = {};
    MacToBytes(mac & kMacAddressMask, bytes + kMacPaddingBytes);
    uint16_t words[kMacAddressRegisterCount];
    for (uint32_t i = 0; i < kMacAddressRegisterCount; ++i) {
        words[i] = qdt::GetU16BE(bytes + 2 * i);
    }
    registers_.SetWords(kMacAddressRegister, words, kMacAddressRegisterCount);
}

void K5Model::SetProductId(float id) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetF32(kProductIdRegister, id);
}

void K5Model::SetHardwareIdFlags(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetU32(kHardwareIdFlagsRegister, flags);
}

void K5Model::SetEdition(bool isMax, bool hasWiFi) {
    SetHardwareIdFlags((isMax ? kHardwareIdMaxFlag : 0) | (hasWiFi ? kHardwareIdWiFiFlag : 0));
}

void K5Model::SetHardwareVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetF32(kHardwareVersionRegister, version);
}

void K5Model::SetFirmwareVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetF32(kFirmwareVersionRegister, version);
}

void K5Model::SetBootloaderVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetF32(kBootloaderVersionRegister, version);
}

void K5Model::SetFlashChip(uint32_t chipId, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetU32(kFlashChipIdRegister, chipId);
    registers_.SetU32(kFlashFlagsRegister, flags);
}

void K5Model::SetBadFlashTestPage(bool bad) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.badTestPage = bad;
}

void K5Model::SetRecoveryVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t field[4];
    qdt::PutF32BE(field, version);
    flash_.RawWrite(kRecoveryHeaderAddress + kRecoveryHeaderVersionOffset, field, sizeof field);
}

void K5Model::SetReportedSerial(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetU32(kSerialNumberRegister, serial);
}

void K5Model::SetReportedMac(uint64_t mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetReportedMacLocked(mac);
}

uint32_t K5Model::ReportedSerial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t serial = 0;
    registers_.GetU32(kSerialNumberRegister, &serial);
    return serial;
}

uint64_t K5Model::ReportedMac() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t words[kMacAddressRegisterCount] = {};
    registers_.GetWords(kMacAddressRegister, words, kMacAddressRegisterCount);
    uint8_t bytes[2 * kMacAddressRegisterCount];
    for (uint32_t i = 0; i < kMacAddressRegisterCount; ++i) qdt::PutU16BE(bytes + 2 * i, words[i]);
    return MacFromBytes(bytes + kMacPaddingBytes);
}

void K5Model::StoreSerialRecord(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t record[kIdentitySerialOffset + 4];
    qdt::PutU32LE(record, kIdentityMarker);
    qdt::PutU32LE(record + 4, 0);
    qdt::PutU32LE(record + kIdentitySerialOffset, serial);
    flash_.RawWrite(kIdentityRecordAddress, record, sizeof record);
}

void K5Model::StoreMacRecord(uint64_t mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t record[kIdentityMacRecordBytes] = {};
    MacToBytes(mac & kMacAddressMask, record + kMacPaddingBytes);
    flash_.RawWrite(kIdentityRecordAddress + kIdentityMacOffset, record, sizeof record);
}

}  // namespace sim
