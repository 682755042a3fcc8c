// Programming "QDFX" upgrade files into the device's flash, one small step at a
// time: check the device, check the file, erase the image area and the
// information page, write the image and then its header as the information
// page, and restart the device when the image's target needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/env.h"

namespace qdt {

// Upgrade file layout (all header fields big-endian).
constexpr uint32_t kUpgradeMagic = 0x51444658;  // "QDFX"
constexpr int32_t kUpgradeHeaderSize = 128;
constexpr size_t kUpgradeMagicOffset = 0;
constexpr size_t kUpgradeTypeOffset = 4;
constexpr size_t kUpgradeVersionOffset = 8;
constexpr size_t kUpgradeSecondVersionOffset = 12;
constexpr size_t kUpgradeShortFieldOffset = 16;
constexpr size_t kUpgradeLengthOffset = 24;
constexpr size_t kUpgradeWordFieldOffset = 28;
constexpr size_t kUpgradeFirstTextOffset = 76;
constexpr size_t kUpgradeSecondTextOffset = 96;
constexpr size_t kUpgradeTextFieldSize = 20;
constexpr size_t kUpgradePathSize = 2048;
// A version field read as a float above this, or below 0, holds the version
// as its byte 2 plus byte 3 / 100 instead.
constexpr float kVersionFloatLimit = 1000.0f;

// UpgradeFile errors.
constexpr int32_t kUpgradeFileCannotOpen = 1;
constexpr int32_t kUpgradeFileNotReadToEnd = 2;
constexpr int32_t kUpgradeFileBadMagic = 3;
constexpr int32_t kUpgradeFileTooShort = 5;  // shorter than the header (or the magic)
// Refusals of the file check, before anything is erased.
constexpr int32_t kImageUnderOnePage = 6;     // the header's length is under one page
constexpr int32_t kImageBeyondArea = 7;       // more pages than the target's erased area
constexpr int32_t kImageBeyondFile = 8;       // the length runs past the bytes in the file
constexpr int32_t kImageTypeUnknown = 12345;  // no target for the header's image type
// A header read back from an information page whose end is erased: its write
// was cut (the header is programmed from its first byte to its last).
constexpr int32_t kHeaderIncomplete = 9;

// Flash keys of the image areas and their information pages (the recovery
// information key is kRecoveryInfoKey in device/flash.h).
constexpr uint32_t kFirmwareImageKey = 0xF3C57E21;
constexpr uint32_t kFirmwareInfoKey = 0x27E8C41B;
constexpr uint32_t kRecoveryImageKey = 0x4A81E60C;
constexpr uint32_t kAuxImageKey = 0x1D63B09F;
constexpr uint32_t kAuxInfoKey = 0x6B0D1E97;

// Image areas and information pages.
constexpr uint32_t kFirmwareImageAddress = 0x200000;
constexpr int32_t kFirmwareImagePages = 120;
constexpr uint32_t kFirmwareInfoAddress = 0x380000;
constexpr uint32_t kLargeFirmwareImageAddress = 0x400000;
constexpr int32_t kLargeFirmwareImagePages = 512;
constexpr uint32_t kLargeFirmwareInfoAddress = 0x680000;
constexpr uint32_t kRecoveryImageAddress = 0x3E0000;
constexpr int32_t kRecoveryImagePages = 32;
constexpr uint32_t kLargeRecoveryImageAddress = 0x600000;
constexpr int32_t kLargeRecoveryImagePages = 256;
constexpr uint32_t kLargeRecoveryInfoAddress = 0x682000;
constexpr uint32_t kAuxImageAddress = 0x386000;
constexpr int32_t kAuxImagePages = 2;
constexpr uint32_t kAuxInfoAddress = 0x385000;

// Image types.
constexpr uint32_t kImageTypeK3Firmware = 100003001;
constexpr uint32_t kImageTypeK5Firmware = 100005001;
constexpr uint32_t kImageTypeK5FirmwareAlt = 100005002;
constexpr uint32_t kImageTypeK6Firmware = 100006001;
constexpr uint32_t kImageTypeK3Recovery = 100003021;
constexpr uint32_t kImageTypeK5Recovery = 100005021;
constexpr uint32_t kImageTypeK6Recovery = 100006021;
constexpr uint32_t kImageTypeK5Aux = 100005011;
constexpr uint32_t kImageTypeK5AuxAlt = 100005012;

// Device registers of the upgrade.
constexpr int32_t kUpgradeFirmwareVersionRegister = 60004;    // f32
constexpr int32_t kUpgradeBootloaderVersionRegister = 60006;  // f32
constexpr int32_t kTransferSizeRegister = 49900;              // two u16
constexpr int32_t kRestartRegister = 61996;                   // u32
constexpr uint32_t kRestartWord = 0x51440020;
// 49900's first value that allows 256-byte write transactions.
constexpr uint16_t kLargeTransferSize = 512;
constexpr int32_t kLargeWriteChunk = 256;
constexpr int32_t kWriteAddressBytes = 4;
// Bootloaders from this version on are back after kFastRestartWaitSeconds.
constexpr float kFastRestartBootloaderVersion = 0.89f;
constexpr int32_t kFastRestartWaitSeconds = 14;
constexpr int32_t kSlowRestartWaitSeconds = 40;
constexpr int64_t kRestartPollMs = 100;

// The header's fields as the station parses them.
struct UpgradeHeader {
    uint32_t magic;
    uint32_t imageType;
    double version;
    double secondVersion;
    uint16_t shortField;
    uint32_t length;
    uint32_t wordField;
    uint8_t firstText[kUpgradeTextFieldSize];
    uint8_t secondText[kUpgradeTextFieldSize];
};

// A loaded upgrade file.
struct UpgradeFile {
    int32_t size = 0;
    std::vector<uint8_t> bytes;  // size + 1 bytes: the file's contents
    char path[kUpgradePathSize] = {};
    int32_t error = 0;
    UpgradeHeader header = {};  // parsed when error is 0
};

// Where one kind of image lives in the device's flash.
struct ImageTarget {
    uint32_t imageType;
    uint32_t imageAddress;
    int32_t erasePages;
    uint32_t imageKey;
    uint32_t infoAddress;
    uint32_t infoKey;
    bool restart;
};

enum UpgradeState : int32_t {
    kUpgradeCheckingDevice = 0,
    kUpgradeCheckingFile = 1,
    kUpgradeErasing = 2,
    kUpgradeErasingInfo = 3,
    kUpgradeWriting = 4,
    kUpgradeWritingInfo = 5,
    kUpgradeRestarting = 6,
    kUpgradeWaiting = 7,
    kUpgradeFinalCheck = 8,
};

enum TransferMode : int32_t {
    kTransfer32 = 0,   // FlashWrite in 32-byte chunks
    kTransfer256 = 1,  // 256-byte write transactions
};

// The state of one upgrade; a new one starts in state 0 with every counter 0.
struct UpgradeContext {
    int32_t state = kUpgradeCheckingDevice;
    int32_t eraseCount = 0;
    int32_t writeCount = 0;
    int32_t pagesToWrite = 0;
    const ImageTarget* target = nullptr;
    int32_t transferMode = kTransfer32;
    int32_t restartWaitSeconds = kSlowRestartWaitSeconds;
    int64_t restartSeconds = 0;  // station clock, whole seconds
};

// The target of an image type, or null when no target lists it.
const ImageTarget* FindImageTarget(uint32_t imageType);

// Reads a version field (4 bytes): a big-endian float, or byte 2 + byte 3 / 100
// when that float is above 1000 or below 0.
double ParseImageVersion(const uint8_t* field);

// Checks an image length against its target, as the upgrade does before it
// erases anything: at least one page, within the target's erased area. Sets
// *pages (a last partial page counts) and returns 0, or kImageUnderOnePage or
// kImageBeyondArea.
int32_t CheckImageLength(const ImageTarget& target, int64_t length, int32_t* pages);

// Checks a 128-byte header read back from the information page at infoAddress
// as a whole: its end not erased, the magic, an image type whose target keeps
// its header at infoAddress, and a length the upgrade would have written.
// Returns 0 or the first fault: kHeaderIncomplete, kUpgradeFileBadMagic,
// kImageTypeUnknown, kImageUnderOnePage or kImageBeyondArea.
int32_t CheckStoredHeader(const uint8_t* header, uint32_t infoAddress);

// Reads the whole file at path. Prints "    Could not find file." when it
// cannot be opened.
void LoadUpgradeFile(Env* env, const char* path, UpgradeFile* file);

// Performs the current state's action and moves on. Sets *done in the final
// state. Returns 0, a library or flash code, the file's error, or a refusal.
// env gives the restart timer's clock and the waits.
int32_t UpgradeStep(Env* env, UpgradeContext* context, int32_t handle, const UpgradeFile& file,
                    uint32_t imageType, bool* done);

// The whole procedure for the file at path; 0 when the image is programmed
// (and the device restarted and waited for when its target restarts),
// otherwise the failing step's code, also printed as "Error: %i".
int32_t Upgrade(Env* env, int32_t handle, const char* path);

}  // namespace qdt
