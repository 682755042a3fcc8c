/*
 * Reads an upgrade file and programs its image into the device through a step-by-step state
 * machine. LoadUpgradeFile reads the file whole, checks its magic and size, and parses the header.
 * Upgrade then calls UpgradeStep until it reports done, each call doing one step: check the
 * device, check the file against the ImageTarget for its type, erase image pages one per call,
 * erase the information page, write image pages one per call, write the header there, and restart
 * and wait only for targets that ask for it. All progress lives in UpgradeContext, and any nonzero
 * result ends the upgrade.
 */
#include "firmware/upgrade.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "platform/console.h"
#include "platform/data_file.h"
#include "platform/env.h"

namespace qdt {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
// 4096-byte pages in 256-byte pieces give 16 transactions per page.
constexpr int32_t kLargeWritesPerPage = kFlashPageSize / kLargeWriteChunk;
constexpr size_t kMagicBytes = 4;

// One row per image type, giving where its image and information page lie, how many pages are
// erased, the keys, and whether a restart follows the header write. FindImageTarget returns the
// first row whose type matches.
const ImageTarget kImageTargets[] = {
    {kImageTypeK3Firmware, kFirmwareImageAddress, kFirmwareImagePages, kFirmwareImageKey,
     kFirmwareInfoAddress, kFirmwareInfoKey, true},
    {kImageTypeK5Firmware, kFirmwareImageAddress, kFirmwareImagePages, kFirmwareImageKey,
     kFirmwareInfoAddress, kFirmwareInfoKey, true},
    {kImageTypeK5FirmwareAlt, kFirmwareImageAddress, kFirmwareImagePages, kFirmwareImageKey,
     kFirmwareInfoAddress, kFirmwareInfoKey, true},
    {kImageTypeK6Firmware, kLargeFirmwareImageAddress, kLargeFirmwareImagePages, kFirmwareImageKey,
     kLargeFirmwareInfoAddress, kFirmwareInfoKey, true},
    {kImageTypeK3Recovery, kRecoveryImageAddress, kRecoveryImagePages, kRecoveryImageKey,
     kRecoveryInfoAddress, kRecoveryInfoKey, false},
    {kImageTypeK5Recovery, kRecoveryImageAddress, kRecoveryImagePages, kRecoveryImageKey,
     kRecoveryInfoAddress, kRecoveryInfoKey, false},
    {kImageTypeK6Recovery, kLargeRecoveryImageAddress, kLargeRecoveryImagePages, kRecoveryImageKey,
     kLargeRecoveryInfoAddress, kRecoveryInfoKey, true},
    {kImageTypeK5Aux, kAuxImageAddress, kAuxImagePages, kAuxImageKey, kAuxInfoAddress, kAuxInfoKey,
     false},
    {kImageTypeK5AuxAlt, kAuxImageAddress, kAuxImagePages, kAuxImageKey, kAuxInfoAddress,
     kAuxInfoKey, false},
};

// Writes one 4096-byte page in 256-byte transactions, each the key and one
// piece of the page.
int32_t WritePageLarge(int32_t handle, uint32_t key, uint32_t address, const uint8_t* page) {
    // The key frame is sent in the same transaction before every piece. The data frame holds the
    // big-endian address and then kLargeWriteChunk bytes; its count is half the byte count, as the
    // key frame's 2 is for 4 bytes.
    for (int32_t piece = 0; piece < kLargeWritesPerPage; ++piece) {
        FeedbackFrame frames[2];
        InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
        InitWriteFrame(&frames[1], kFlashWriteRegister, (kWriteAddressBytes + kLargeWriteChunk) / 2,
                       kFrameBytes, 0);
        // Example: piece 3 covers page bytes 768 to 1023.
        const uint32_t offset = static_cast<uint32_t>(piece * kLargeWriteChunk);
        PutU32BE(frames[1].data, address + offset);
        std::memcpy(frames[1].data + kWriteAddressBytes, page + offset, kLargeWriteChunk);
        const int32_t result = FeedbackTransaction(handle, 2, frames);
        if (result != 0) return result;
    }
    return 0;
}

// Writes image page n. A last page that the image fills only in part is
// completed with 0xFF, which leaves the erased flash as it is.
int32_t WriteImagePage(const UpgradeContext& context, int32_t handle, const UpgradeFile& file,
                       int32_t n) {
    const ImageTarget& target = *context.target;
    // Example: a 5000-byte image has 2 pages. Page 1 starts at offset 4096 with 904 bytes left, so
    // those 904 are copied and the other 3192 stay 0xFF. kUpgradeCheckingFile ensures the image
    // lies within the file, so data never reads past it.
    const int64_t offset = static_cast<int64_t>(n) * kFlashPageSize;
    const int64_t remaining = static_cast<int64_t>(file.header.length) - offset;
    const uint8_t* data = file.bytes.data() + kUpgradeHeaderSize + offset;
    uint8_t partial[kFlashPageSize];
    if (remaining < static_cast<int64_t>(kFlashPageSize)) {
        std::memset(partial, 0xFF, sizeof partial);
        std::memcpy(partial, data, static_cast<size_t>(remaining));
        data = partial;
    }
    const uint32_t address = target.imageAddress + static_cast<uint32_t>(offset);
    // The transfer mode was chosen from the device's transfer size in kUpgradeCheckingDevice.
    if (context.transferMode == kTransfer256) {
        return WritePageLarge(handle, target.imageKey, address, data);
    }
    return FlashWrite(handle, target.imageKey, address, kFlashPageSize, data);
}

int64_t StationSeconds(Env* env) {
    // Whole seconds, so the restart wait is measured with one-second granularity.
    return env->NowNanos() / kNanosPerSecond;
}

}  // namespace

const ImageTarget* FindImageTarget(uint32_t imageType) {
    for (const ImageTarget& target : kImageTargets) {
        if (target.imageType == imageType) return &target;
    }
    return nullptr;
}

// Example: 4096 bytes is one page and 4097 is two. Anything under 4096 is refused, and a page
// count above the target's erasePages is refused too.
int32_t CheckImageLength(const ImageTarget& target, int64_t length, int32_t* pages) {
    if (length < static_cast<int64_t>(kFlashPageSize)) return kImageUnderOnePage;
    const int64_t count = (length + kFlashPageSize - 1) / kFlashPageSize;
    if (count > target.erasePages) return kImageBeyondArea;
    *pages = static_cast<int32_t>(count);
    return 0;
}

int32_t CheckStoredHeader(const uint8_t* header, uint32_t infoAddress) {
    // The header is programmed in order, so a cut leaves its last bytes erased.
    // Its last word lies in a part the loader does not read, which a whole
    // header does not leave erased: an erased last word means a cut write.
    // (A cut within the last word's final three bytes cannot be told from a
    // whole header ending in 0xFF.)
    constexpr uint32_t kErasedWord = 0xFFFFFFFF;
    if (GetU32BE(header + kUpgradeHeaderSize - 4) == kErasedWord) return kHeaderIncomplete;
    if (GetU32BE(header + kUpgradeMagicOffset) != kUpgradeMagic) return kUpgradeFileBadMagic;
    const ImageTarget* target = FindImageTarget(GetU32BE(header + kUpgradeTypeOffset));
    // A type is accepted only when its target's information page is the one the header was read
    // from.
    if (target == nullptr || target->infoAddress != infoAddress) return kImageTypeUnknown;
    int32_t pages = 0;
    return CheckImageLength(*target, GetU32BE(header + kUpgradeLengthOffset), &pages);
}

double ParseImageVersion(const uint8_t* field) {
    const float value = GetF32BE(field);
    // A value above kVersionFloatLimit or below zero is not taken as a float; bytes 2 and 3 give
    // whole and hundredths, so 1 and 42 there give 1.42.
    if (value > kVersionFloatLimit || value < 0.0f) {
        return field[2] + field[3] / 100.0;
    }
    return value;
}

namespace {

void ParseUpgradeHeader(const uint8_t* bytes, UpgradeHeader* header) {
    header->magic = GetU32BE(bytes + kUpgradeMagicOffset);
    header->imageType = GetU32BE(bytes + kUpgradeTypeOffset);
    header->version = ParseImageVersion(bytes + kUpgradeVersionOffset);
    header->secondVersion = ParseImageVersion(bytes + kUpgradeSecondVersionOffset);
    header->shortField = GetU16BE(bytes + kUpgradeShortFieldOffset);
    header->length = GetU32BE(bytes + kUpgradeLengthOffset);
    header->wordField = GetU32BE(bytes + kUpgradeWordFieldOffset);
    std::memcpy(header->firstText, bytes + kUpgradeFirstTextOffset, kUpgradeTextFieldSize);
    std::memcpy(header->secondText, bytes + kUpgradeSecondTextOffset, kUpgradeTextFieldSize);
}

// Reads the open file whole into file->bytes; returns 0 or kUpgradeFileNotReadToEnd.
int32_t ReadWholeFile(FILE* stream, UpgradeFile* file) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return kUpgradeFileNotReadToEnd;
    const long length = std::ftell(stream);
    // The length must stay under INT32_MAX because file->size is an int32_t.
    if (length < 0 || length >= INT32_MAX || std::fseek(stream, 0, SEEK_SET) != 0) {
        return kUpgradeFileNotReadToEnd;
    }
    // One byte more than the length: a file that grew meanwhile is not read to its end.
    file->bytes.assign(static_cast<size_t>(length) + 1, 0);
    const size_t got = std::fread(file->bytes.data(), 1, file->bytes.size(), stream);
    file->size = static_cast<int32_t>(got);
    // bytes keeps one byte past size, and it is always zero: either zeroed by assign or added by
    // this resize.
    file->bytes.resize(got + 1);
    // Asking for one byte more than the length makes fread reach end-of-file on an unchanged file.
    // A file that grew fills that byte without setting feof and fails here.
    if (std::ferror(stream) || !std::feof(stream)) return kUpgradeFileNotReadToEnd;
    return 0;
}

}  // namespace

void LoadUpgradeFile(Env* env, const char* path, UpgradeFile* file) {
    // Every field is reset first, so a failed load leaves nothing from an earlier one.
    file->error = 0;
    file->size = 0;
    file->bytes.assign(1, 0);
    file->header = UpgradeHeader{};
    CopyText(file->path, path);
    // The path is cut at its first line feed before it is opened and before it is kept in
    // file->path.
    char* lineFeed = std::strchr(file->path, '\n');
    if (lineFeed != nullptr) *lineFeed = '\0';

    FILE* stream = OpenDataFile(file->path, "rb");
    if (stream == nullptr) {
        Print(env, "    Could not find file.\r\n");
        file->error = kUpgradeFileCannotOpen;
        return;
    }
    file->error = ReadWholeFile(stream, file);
    if (file->error == 0) {
        // Two branches give kUpgradeFileTooShort: the magic is checked between them.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (file->size < static_cast<int32_t>(kMagicBytes)) {
            // Too short to hold even the magic: nothing past the data is read.
            file->error = kUpgradeFileTooShort;
        } else if (GetU32BE(file->bytes.data() + kUpgradeMagicOffset) != kUpgradeMagic) {
            // Wrong magic is reported even when the file is also shorter than a header.
            file->error = kUpgradeFileBadMagic;
        } else if (file->size < kUpgradeHeaderSize) {
            file->error = kUpgradeFileTooShort;
        } else {
            // Header fields are parsed only when the whole header is present; otherwise header
            // stays zeroed.
            ParseUpgradeHeader(file->bytes.data(), &file->header);
        }
    }
    // The stream is closed on every path once it has opened.
    std::fclose(stream);
}

int32_t UpgradeStep(Env* env, UpgradeContext* context, int32_t handle, const UpgradeFile& file,
                    uint32_t imageType, bool* done) {
    *done = false;
    switch (context->state) {
        // One transaction reads three registers. The transfer size selects 256-byte or 32-byte
        // writes, and the bootloader version selects the restart wait.
        case kUpgradeCheckingDevice: {
            FeedbackFrame frames[3];
            InitReadFrame(&frames[0], kUpgradeFirmwareVersionRegister, 2, kFrameF32);
            InitReadFrame(&frames[1], kUpgradeBootloaderVersionRegister, 2, kFrameF32);
            InitReadFrame(&frames[2], kTransferSizeRegister, 2, kFrameU16);
            const int32_t result = FeedbackTransaction(handle, 3, frames);
            if (result != 0) return result;
            context->transferMode =
                frames[2].asU16[0] == kLargeTransferSize ? kTransfer256 : kTransfer32;
            context->restartWaitSeconds = frames[1].asF32[0] >= kFastRestartBootloaderVersion
                                              ? kFastRestartWaitSeconds
                                              : kSlowRestartWaitSeconds;
            context->state = kUpgradeCheckingFile;
            return 0;
        }
        case kUpgradeCheckingFile: {
            // A load error is returned only here, after the device check, so the device is always
            // queried first.
            if (file.error != 0) return file.error;
            context->target = FindImageTarget(imageType);
            if (context->target == nullptr) return kImageTypeUnknown;
            // Checked before anything is erased: the image must hold a page,
            // fit the area erased for it and lie within the file. A last
            // partial page is written, not dropped.
            const int64_t length = file.header.length;
            int32_t pages = 0;
            const int32_t refused = CheckImageLength(*context->target, length, &pages);
            if (refused != 0) return refused;
            // Example: a 5000-byte image needs a file of at least kUpgradeHeaderSize + 5000 bytes.
            // The int64 arithmetic keeps a header-less file from wrapping.
            if (length > static_cast<int64_t>(file.size) - kUpgradeHeaderSize) {
                return kImageBeyondFile;
            }
            context->pagesToWrite = pages;
            context->state = kUpgradeErasing;
            return 0;
        }
        case kUpgradeErasing: {
            const ImageTarget& target = *context->target;
            // One page per call, counted by eraseCount. All erasePages pages are erased, not only
            // those the image fills.
            const int32_t result = FlashErase(
                handle, target.imageKey,
                target.imageAddress + static_cast<uint32_t>(context->eraseCount) * kFlashPageSize);
            if (result != 0) return result;
            if (++context->eraseCount >= target.erasePages) context->state = kUpgradeErasingInfo;
            return 0;
        }
        case kUpgradeErasingInfo: {
            // The information page is erased after the image area, and the header goes back there
            // only after every image page is written.
            const int32_t result =
                FlashErase(handle, context->target->infoKey, context->target->infoAddress);
            if (result != 0) return result;
            context->state = kUpgradeWriting;
            return 0;
        }
        case kUpgradeWriting: {
            const int32_t result = WriteImagePage(*context, handle, file, context->writeCount);
            if (result != 0) return result;
            if (++context->writeCount >= context->pagesToWrite) {
                context->state = kUpgradeWritingInfo;
            }
            return 0;
        }
        case kUpgradeWritingInfo: {
            const int32_t result =
                FlashWrite(handle, context->target->infoKey, context->target->infoAddress,
                           kUpgradeHeaderSize, file.bytes.data());
            if (result != 0) return result;
            // Targets without restart skip straight to the final state.
            context->state = context->target->restart ? kUpgradeRestarting : kUpgradeFinalCheck;
            return 0;
        }
        case kUpgradeRestarting: {
            const int32_t result = WriteU32(handle, kRestartRegister, kRestartWord);
            if (result != 0) return result;
            // The restart time is taken after the restart word is accepted; the wait is counted
            // from it.
            context->restartSeconds = StationSeconds(env);
            context->state = kUpgradeWaiting;
            return 0;
        }
        case kUpgradeWaiting:
            // Each call either sleeps kRestartPollMs or, once restartWaitSeconds have passed,
            // moves on.
            if (StationSeconds(env) - context->restartSeconds < context->restartWaitSeconds) {
                Wait(env, kRestartPollMs, "restart wait");
            } else {
                context->state = kUpgradeFinalCheck;
            }
            return 0;
        // kUpgradeFinalCheck has no case of its own, so it and any other state end the run with
        // done set.
        default:
            *done = true;
            return 0;
    }
}

int32_t Upgrade(Env* env, int32_t handle, const char* path) {
    UpgradeContext context;
    UpgradeFile file;
    LoadUpgradeFile(env, path, &file);
    // The type is read from the raw bytes whenever they reach the type field, even when the load
    // failed; with fewer bytes it is 0.
    const uint32_t imageType = file.size >= static_cast<int32_t>(kUpgradeTypeOffset + 4)
                                   ? GetU32BE(file.bytes.data() + kUpgradeTypeOffset)
                                   : 0;
    for (;;) {
        bool done = false;
        const int32_t result = UpgradeStep(env, &context, handle, file, imageType, &done);
        if (result != 0) {
            // The error is printed here and returned for the caller to report.
            Print(env, "\r\nError: %i\r\n", result);
            return result;
        }
        if (done) return 0;
    }
}

}  // namespace qdt
