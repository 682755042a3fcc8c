// The simulated K5's identity: the identification registers, the serial number
// and MAC registers loaded from the identity record on restart, the recovery
// header and the flash test page fault.
#include "sim/k5_identity.h"

#include <cstring>

#include "base/byte_order.h"
#include "sim/register_words.h"
#include "sim/upgrade_image.h"

namespace sim {

namespace {

// Treats both ranges as half-open, so ranges that only touch do not overlap. For a page ending
// exactly at kFlashTestPage, b < a + aLength is false. A zero length never overlaps.
bool RangesOverlap(uint32_t a, uint32_t aLength, uint32_t b, uint32_t bLength) {
    return a < b + bLength && b < a + aLength;
}

// Writes the low 48 bits as six bytes, most significant first; higher bits fall out in the byte
// cast. For example, 0x5A1D40002000 gives 5A 1D 40 00 20 00.
void MacToBytes(uint64_t mac, uint8_t* bytes) {
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(mac >> (8 * (kMacAddressBytes - 1 - i)));
    }
}

// The inverse of MacToBytes; the result is always below 2^48.
uint64_t MacFromBytes(const uint8_t* bytes) {
    uint64_t mac = 0;
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) mac = (mac << 8) | bytes[i];
    return mac;
}

}  // namespace

// Registers are added before their values are set. In this constructor, only the hardware-ID flags
// register gets a read handler.
K5Identity::K5Identity(DeviceCore& core) : core_(core) {
    core_.Add(kProductIdRegister, 2, RegisterType::kU32, kAccessRead);
    core_.Add(kHardwareVersionRegister, 2, RegisterType::kF32, kAccessRead);
    core_.Add(kFirmwareVersionRegister, 2, RegisterType::kF32, kAccessRead);
    core_.Add(kBootloaderVersionRegister, 2, RegisterType::kF32, kAccessRead);
    // Feature bits that change while the unit runs (the SD card) are refreshed on read.
    core_.Add(kHardwareIdFlagsRegister, 2, RegisterType::kU32, kAccessRead,
              [this](RegisterIo& io) { return RefreshHardwareIdFlags(io); });
    core_.Add(kFlashChipIdRegister, 2, RegisterType::kU32, kAccessRead);
    core_.Add(kFlashFlagsRegister, 2, RegisterType::kU32, kAccessRead);
    RegisterFile& registers = core_.Registers();
    // The product id register is typed u32 but stores the float's bits.
    registers.SetF32(kProductIdRegister, kDefaultProductId);
    registers.SetF32(kHardwareVersionRegister, kDefaultHardwareVersion);
    registers.SetF32(kFirmwareVersionRegister, kDefaultFirmwareVersion);
    registers.SetF32(kBootloaderVersionRegister, kDefaultBootloaderVersion);

    core_.Add(kMacAddressRegister, kMacAddressRegisterCount, RegisterType::kBytes, kAccessRead);
    core_.Add(kSerialNumberRegister, 2, RegisterType::kU32, kAccessRead);
    registers.SetU32(kSerialNumberRegister, kDefaultSerialNumber);
    SetReportedMac(kDefaultMacAddress);

    // A unit leaves the factory with a recovery image whose whole header is in
    // place, as the loader writes it from the image's file.
    UpgradeImageSpec image;
    image.imageType = kRecoveryImageType;
    image.version = kDefaultRecoveryVersion;
    image.length = kRecoveryImageLength;
    image.storedBytes = 0;
    // The header comes from the same upgrade-file builder, and only its first kRecoveryHeaderBytes
    // bytes are written to flash.
    const std::vector<uint8_t> header = MakeUpgradeFile(image);
    core_.Flash().RawWrite(kRecoveryHeaderAddress, header.data(), kRecoveryHeaderBytes);

    // A restart reloads the serial and MAC from the identity record, and program commands are
    // passed to ProgrammedBadPage with their address and length.
    core_.OnRestart([this] { LoadFromFlash(); });
    core_.OnProgrammed(
        [this](uint32_t address, uint32_t length) { ProgrammedBadPage(address, length); });
}

void K5Identity::ProgrammedBadPage(uint32_t address, uint32_t length) {
    // Nothing happens unless the fault is set and the programmed range reaches into the test page.
    if (!state_.badTestPage || !RangesOverlap(address, length, kFlashTestPage, kFlashPageSize)) {
        return;
    }
    // Stuck at one: the programmed bytes of the page read erased again.
    const uint32_t start = address > kFlashTestPage ? address : kFlashTestPage;
    const uint32_t end = address + length < kFlashTestPage + kFlashPageSize
                             ? address + length
                             : kFlashTestPage + kFlashPageSize;
    uint8_t erased[kFlashPageSize];
    std::memset(erased, kFlashErasedByte, sizeof erased);
    core_.Flash().RawWrite(start, erased, end - start);
}

// Reads the stored flags, not the refreshed read view, so the SD bit here is whatever was last
// stored.
uint32_t K5Identity::HardwareIdFlags() const {
    uint32_t flags = 0;
    core_.Registers().GetU32(kHardwareIdFlagsRegister, &flags);
    return flags;
}

bool K5Identity::MaxEdition() const {
    return (HardwareIdFlags() & kHardwareIdMaxFlag) != 0;
}

bool K5Identity::WiFiFitted() const {
    return (HardwareIdFlags() & kHardwareIdWiFiFlag) != 0;
}

// Runs on a read with the stored flags in io.words. The SD bit is forced on when the Max bit is
// set and a card is inserted, and forced off otherwise, even if a scenario stored it set.
int32_t K5Identity::RefreshHardwareIdFlags(RegisterIo& io) const {
    uint32_t flags = U32FromWords(io.words);
    const bool mounted = (flags & kHardwareIdMaxFlag) != 0 && state_.sdCardInserted;
    flags = mounted ? (flags | kHardwareIdSdCardFlag) : (flags & ~kHardwareIdSdCardFlag);
    U32ToWords(flags, io.words);
    return 0;
}

// A failed flash read leaves both registers as they are.
void K5Identity::LoadFromFlash() {
    uint8_t record[kIdentityRecordBytes];
    if (core_.Flash().RawRead(kIdentityRecordAddress, record, sizeof record) != 0) return;
    const uint32_t serial = qdt::GetU32LE(record + kIdentitySerialOffset);
    // The serial is taken only when the first word holds the marker and the serial is not all
    // ones. Otherwise the default returns, replacing any value a scenario had set.
    const bool serialValid =
        qdt::GetU32LE(record) == kIdentityMarker && serial != kErasedSerialNumber;
    core_.Registers().SetU32(kSerialNumberRegister, serialValid ? serial : kDefaultSerialNumber);

    // The MAC is judged on its own, without the marker; only six erased bytes bring back the
    // default.
    const uint8_t* macBytes = record + kIdentityMacOffset + kMacPaddingBytes;
    bool macErased = true;
    for (uint32_t i = 0; i < kMacAddressBytes; ++i) {
        if (macBytes[i] != kFlashErasedByte) macErased = false;
    }
    SetReportedMac(macErased ? kDefaultMacAddress : MacFromBytes(macBytes));
}

// The register holds two zero bytes, then the six MAC bytes, packed big-endian into four words.
// For example, 0x5A1D40002000 becomes 0x0000, 0x5A1D, 0x4000, 0x2000.
void K5Identity::SetReportedMac(uint64_t mac) {
    uint8_t bytes[2 * kMacAddressRegisterCount] = {};
    MacToBytes(mac & kMacAddressMask, bytes + kMacPaddingBytes);
    uint16_t words[kMacAddressRegisterCount];
    for (uint32_t i = 0; i < kMacAddressRegisterCount; ++i) {
        words[i] = qdt::GetU16BE(bytes + 2 * i);
    }
    core_.Registers().SetWords(kMacAddressRegister, words, kMacAddressRegisterCount);
}

void K5Identity::SetProductId(float id) {
    core_.Registers().SetF32(kProductIdRegister, id);
}

void K5Identity::SetHardwareIdFlags(uint32_t flags) {
    core_.Registers().SetU32(kHardwareIdFlagsRegister, flags);
}

// Replaces all stored flags, so any other bits set earlier are cleared.
void K5Identity::SetEdition(bool isMax, bool hasWiFi) {
    SetHardwareIdFlags((isMax ? kHardwareIdMaxFlag : 0) | (hasWiFi ? kHardwareIdWiFiFlag : 0));
}

void K5Identity::SetHardwareVersion(float version) {
    core_.Registers().SetF32(kHardwareVersionRegister, version);
}

void K5Identity::SetFirmwareVersion(float version) {
    core_.Registers().SetF32(kFirmwareVersionRegister, version);
}

void K5Identity::SetBootloaderVersion(float version) {
    core_.Registers().SetF32(kBootloaderVersionRegister, version);
}

void K5Identity::SetFlashChip(uint32_t chipId, uint32_t flags) {
    core_.Registers().SetU32(kFlashChipIdRegister, chipId);
    core_.Registers().SetU32(kFlashFlagsRegister, flags);
}

void K5Identity::SetBadFlashTestPage(bool bad) {
    state_.badTestPage = bad;
}

void K5Identity::SetSdCardInserted(bool inserted) {
    state_.sdCardInserted = inserted;
}

// Writes only the four version bytes into the header already in flash.
void K5Identity::SetRecoveryVersion(float version) {
    uint8_t field[4];
    qdt::PutF32BE(field, version);
    core_.Flash().RawWrite(kRecoveryHeaderAddress + kRecoveryHeaderVersionOffset, field,
                           sizeof field);
}

void K5Identity::SetReportedSerial(uint32_t serial) {
    core_.Registers().SetU32(kSerialNumberRegister, serial);
}

uint32_t K5Identity::ReportedSerial() const {
    uint32_t serial = 0;
    core_.Registers().GetU32(kSerialNumberRegister, &serial);
    return serial;
}

// Unpacks the four words big-endian and skips the two padding bytes, undoing SetReportedMac.
uint64_t K5Identity::ReportedMac() const {
    uint16_t words[kMacAddressRegisterCount] = {};
    core_.Registers().GetWords(kMacAddressRegister, words, kMacAddressRegisterCount);
    uint8_t bytes[2 * kMacAddressRegisterCount];
    for (uint32_t i = 0; i < kMacAddressRegisterCount; ++i) qdt::PutU16BE(bytes + 2 * i, words[i]);
    return MacFromBytes(bytes + kMacPaddingBytes);
}

// Writes twelve bytes: the marker, a zero word and the serial, all little-endian. The MAC record
// at offset 20 is left alone.
void K5Identity::StoreSerialRecord(uint32_t serial) {
    uint8_t record[kIdentitySerialOffset + 4];
    qdt::PutU32LE(record, kIdentityMarker);
    qdt::PutU32LE(record + 4, 0);
    qdt::PutU32LE(record + kIdentitySerialOffset, serial);
    core_.Flash().RawWrite(kIdentityRecordAddress, record, sizeof record);
}

// Bits above 48 are masked off before the write, so 0x1234567890ABCDEF is stored as 56 78 90 AB CD
// EF after the two zero bytes.
void K5Identity::StoreMacRecord(uint64_t mac) {
    uint8_t record[kIdentityMacRecordBytes] = {};
    MacToBytes(mac & kMacAddressMask, record + kMacPaddingBytes);
    core_.Flash().RawWrite(kIdentityRecordAddress + kIdentityMacOffset, record, sizeof record);
}

}  // namespace sim
