// Identification tests: test-module and library versions, opening the device
// and identifying its model and edition, firmware and bootloader versions with
// the flash self-test, hardware version and the recovery image's version.
#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "firmware/upgrade.h"
#include "k5/test_functions.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "station/config.h"

namespace qdt {

namespace {

// Identification registers.
constexpr int32_t kProductIdRegister = 60000;
constexpr int32_t kHardwareVersionRegister = 60002;
constexpr int32_t kFirmwareVersionRegister = 60004;
constexpr int32_t kBootloaderVersionRegister = 60006;
constexpr int32_t kFlashChipIdRegister = 60040;
constexpr int32_t kFlashFlagsRegister = 60100;
constexpr int32_t kTwoRegisters = 2;

constexpr uint32_t kHardwareIdMaxFlag = 0x1;
constexpr uint32_t kHardwareIdWiFiFlag = 0x2;
constexpr uint32_t kFlashFlagUnknownChip = 0x40;

// Registers written right after opening, in this order, around the settling wait.
constexpr int32_t kStreamEnableRegister = 4990;
// Written after opening: 0 before the settling wait, then 1 after it.
constexpr int32_t kOpenSequenceClearRegister = 48004;
constexpr int32_t kOpenSequenceReadyRegister = 43990;
constexpr int64_t kOpenSettlingMs = 5000;

constexpr double kExpectedProductId = 5.0;
constexpr double kProductIdTolerance = 1e-5;

constexpr double kRequiredFirmwareVersion = 1.0215;
constexpr double kVersionTolerance = 1e-5;
constexpr double kBootloaderThreshold = 0.94999;
constexpr double kRequiredBootloaderVersion = 0.95;
constexpr uint32_t kOldBootloaderFlashChip = 74;
// Option bit: a version requirement not met is Fatal instead of a Warning.
constexpr uint32_t kOptionStrictVersions = kOptionCalibrationRun;

// Flash self-test, run when the device reports flash chip 0.
constexpr uint32_t kSelfTestChip = 0;
constexpr uint32_t kGoodSelfTestChip = 200;
constexpr int32_t kSelfTestBytes = 32;
constexpr uint8_t kErasedByte = 0xFF;
constexpr int32_t kSelfTestFailed = -9999;

constexpr int32_t kRecoveryHeaderBytes = 128;
constexpr int32_t kRecoveryVersionOffset = 8;
constexpr double kRequiredRecoveryVersion = 0.6606;

// What is wrong with a recovery header read back from the device, or null
// when it is whole.
const char* RecoveryHeaderFault(const uint8_t* header) {
    switch (CheckStoredHeader(header, kRecoveryInfoAddress)) {
        case 0:
            return nullptr;
        case kHeaderIncomplete:
            return "incomplete";
        case kUpgradeFileBadMagic:
            return "magic";
        case kImageTypeUnknown:
            return "image type";
        default:
            return "length";
    }
}

// The version requirement level: Fatal on a station with strict versions.
int32_t VersionFailureLevel(const TestContext* context) {
    return (context->options & kOptionStrictVersions) != 0 ? kStatusFatal : kStatusWarning;
}

// Erases the test page, checks it reads erased, programs 0x00..0x1F and reads
// it back. 0 when the page works; otherwise the library results ORed together,
// or kSelfTestFailed when a read-back did not match.
int32_t FlashSelfTest(int32_t handle) {
    uint8_t bytes[kSelfTestBytes] = {};
    int32_t result = FlashRead(handle, kWebPagesKey, kFlashTestPageAddress, kSelfTestBytes, bytes);
    result |= FlashErase(handle, kWebPagesKey, kFlashTestPageAddress);
    std::memset(bytes, 0, sizeof bytes);
    result |= FlashRead(handle, kWebPagesKey, kFlashTestPageAddress, kSelfTestBytes, bytes);
    for (uint8_t b : bytes) {
        if (b != kErasedByte) result = kSelfTestFailed;
    }

    uint8_t pattern[kSelfTestBytes];
    for (int32_t i = 0; i < kSelfTestBytes; ++i) pattern[i] = static_cast<uint8_t>(i);
    result |= FlashWrite(handle, kWebPagesKey, kFlashTestPageAddress, kSelfTestBytes, pattern);
    std::memset(bytes, 0, sizeof bytes);
    result |= FlashRead(handle, kWebPagesKey, kFlashTestPageAddress, kSelfTestBytes, bytes);
    if (std::memcmp(bytes, pattern, sizeof bytes) != 0) result = kSelfTestFailed;
    return result;
}

}  // namespace

int TestQDtestK5Version(TestContext* context) {
    context->EL = kStatusPassed;
    double libraryVersion = 0.0;
    if (QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &libraryVersion) != QDM_NOERROR) {
        libraryVersion = 0.0;
    }
    Format500(context->Msg, "QDtestK5 %.02f, QDM %0.04f", kK5ModuleVersion, libraryVersion);
    return 0;
}

int TestOpenDravlek(TestContext* context) {
    Env* env = context->platform->env;
    context->isMax = false;
    context->hasWiFi = false;
    context->handle = 0;
    int32_t handle = 0;
    int32_t result = QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle);
    if (result != QDM_NOERROR) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "No Dravleks found (%i)", result);
        return 1;
    }
    context->handle = handle;
    context->usbHandle = handle;

    // Start-up settings: a unit that refuses one is not in the state every
    // later test assumes.
    result = WriteU32(handle, kStreamEnableRegister, 0);
    if (result == 0) result = WriteU16(handle, kAnalogEnableRegister, 1);
    if (result == 0) result = WriteU16(handle, kEthernetSwitchRegister, 1);
    if (result == 0) result = WriteU16(handle, kOpenSequenceClearRegister, 0);
    if (result != 0) return ReportCommFailure(context, result);
    Wait(env, kOpenSettlingMs, "open settling");
    result = WriteU16(handle, kOpenSequenceReadyRegister, 1);
    if (result == 0 && (context->options & kOptionTestJig) != 0) {
        result = WriteF32(handle, kJigSourceRegister, 0.0f);
    }
    if (result != 0) return ReportCommFailure(context, result);

    FeedbackFrame frames[2];
    InitReadFrame(&frames[0], kProductIdRegister, kTwoRegisters, kFrameU32);
    InitReadFrame(&frames[1], kHardwareOptionsRegister, kTwoRegisters, kFrameU32);
    result = FeedbackTransaction(handle, 2, frames);
    if (result != 0) return ReportCommFailure(context, result);

    // The product id register holds a float's bits.
    const float productId = FloatFromBits(frames[0].asU32[0]);
    // Written so that a NaN id (nothing sensible stored) is refused too.
    if (!(std::fabs(productId - kExpectedProductId) <= kProductIdTolerance)) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Can not process HW ID: %.0f,", productId);
        return 1;
    }

    const uint32_t flags = frames[1].asU32[0];
    CopyText(context->Msg, "Dravlek K5");
    if ((flags & kHardwareIdMaxFlag) != 0) {
        AppendText(context->Msg, "-Max");
        context->isMax = true;
    }
    if ((flags & kHardwareIdWiFiFlag) != 0) context->hasWiFi = true;
    AppendText(context->Msg, " Found");
    context->EL = kStatusPassed;

    // A preset identity belongs to the run that reads its file after this open.
    context->record.serialPreset.presetLoaded = 0;
    return 0;
}

int TestFirmwareVersion(TestContext* context) {
    Env* env = context->platform->env;
    FeedbackFrame frames[4];
    InitReadFrame(&frames[0], kFirmwareVersionRegister, kTwoRegisters, kFrameF32);
    InitReadFrame(&frames[1], kBootloaderVersionRegister, kTwoRegisters, kFrameF32);
    InitReadFrame(&frames[2], kFlashChipIdRegister, kTwoRegisters, kFrameU32);
    InitReadFrame(&frames[3], kFlashFlagsRegister, kTwoRegisters, kFrameU32);
    const int32_t exchange = FeedbackTransaction(context->handle, 4, frames);
    // Nothing was read: report the failure rather than versions never received.
    if (exchange != 0) return ReportCommFailure(context, exchange);

    context->EL = kStatusPassed;
    const double firmware = FloatFromBits(frames[0].asU32[0]);
    const double bootloader = FloatFromBits(frames[1].asU32[0]);
    context->firmwareVersion = firmware;
    context->bootstrapVersion = bootloader;
    uint32_t chip = frames[2].asU32[0];
    const uint32_t flags = frames[3].asU32[0];

    int32_t result = 0;
    if (chip == kSelfTestChip) {
        result = FlashSelfTest(context->handle);
        if (result == 0) chip = kGoodSelfTestChip;
    }
    Format500(context->Msg, "FW %.04f, BS %.04f, FC %i", firmware, bootloader,
              static_cast<int32_t>(chip));

    if ((flags & kFlashFlagUnknownChip) != 0) {
        Format500(context->Msg, "Unknown flash chip: %i", static_cast<int32_t>(chip));
        Print(env, "Flash ID: %i, Flash flags: %X", static_cast<int32_t>(chip), flags);
        context->EL = kStatusFatal;
    } else if (!(std::fabs(firmware - kRequiredFirmwareVersion) <= kVersionTolerance)) {
        // A NaN version fails both requirements.
        context->EL = VersionFailureLevel(context);
        AppendFormat(context->Msg, sizeof context->Msg, ", FW %.04f Required",
                     kRequiredFirmwareVersion);
    } else if (!(bootloader >= kBootloaderThreshold) && chip != kOldBootloaderFlashChip) {
        context->EL = VersionFailureLevel(context);
        AppendFormat(context->Msg, sizeof context->Msg, ", BS %.04f Required",
                     kRequiredBootloaderVersion);
    }
    return result;
}

int TestHardwareVersion(TestContext* context) {
    FeedbackFrame frame;
    InitReadFrame(&frame, kHardwareVersionRegister, kTwoRegisters, kFrameF32);
    const int32_t result = FeedbackTransaction(context->handle, 1, &frame);
    if (result != 0) return ReportCommFailure(context, result);
    // The level stays as the previous test left it.
    Format500(context->Msg, "HW %.02f", static_cast<double>(FloatFromBits(frame.asU32[0])));
    return 0;
}

int TestRecoveryVersion(TestContext* context) {
    uint8_t header[kRecoveryHeaderBytes] = {};
    const int32_t result = FlashRead(context->handle, kRecoveryInfoKey, kRecoveryInfoAddress,
                                     kRecoveryHeaderBytes, header);
    if (result != 0) return ReportCommFailure(context, result);
    const double version = GetF32BE(header + kRecoveryVersionOffset);
    // An erased header (NaN) fails like an old version.
    if (!(version >= kRequiredRecoveryVersion)) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "%.04f, %.04f Required", version, kRequiredRecoveryVersion);
        return 0;
    }
    // A good version in a header that is cut short or not a recovery image's
    // says nothing about the image: the header must be whole.
    const char* fault = RecoveryHeaderFault(header);
    if (fault != nullptr) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "%.04f, Bad Header: %s", version, fault);
        return 0;
    }
    // The level stays as the previous test left it.
    Format500(context->Msg, "%.04f", version);
    return 0;
}

}  // namespace qdt
