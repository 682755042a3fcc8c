// SD card check and the test-jig identification read through the device.
#include "base/byte_order.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/registers.h"
#include "k5/test_functions.h"
#include "run/context.h"

namespace qdt {

namespace {

// Bit of the hardware-options word that is set when the card is mounted.
constexpr uint32_t kSdCardMountedFlag = 0x8;

// Bus transfer settings that make the device fetch the jig's identification block.
constexpr int32_t kJigBusSettingsRegister = 5100;
// Eleven words written big-endian from register 5100 in the same transaction that reads the block
// back.
constexpr int32_t kJigBusSettingsCount = 11;
constexpr uint16_t kJigBusSettings[kJigBusSettingsCount] = {7, 6, 65535, 0, 80, 0, 0, 0, 1, 32, 0};
constexpr int32_t kJigBlockRegister = 5160;
// The block read back; the last value group it holds covers bytes 28 to 31.
constexpr int32_t kJigBlockRegisterCount = 16;
// Keeps five bits of the port state, so the wired code is 0 to 31; idle lines read as 31.
constexpr uint32_t kWiredCodeMask = 0x1F;

// Byte 1 holds the code and bytes 2 and 3 the big-endian type. Groups 0 and 4 are never read as
// values.
constexpr size_t kJigCodeOffset = 1;
constexpr size_t kJigTypeOffset = 2;
constexpr size_t kJigGroupBytes = 4;
// The 4-byte groups of the block that hold jigValues[0..5].
constexpr int kJigValueCount = 6;
constexpr size_t kJigValueGroups[kJigValueCount] = {1, 2, 3, 5, 6, 7};
constexpr int32_t kAcceptedJigType = 6;

}  // namespace

// The register is read before the edition check, so a comm failure is Fatal even on a non-Max
// unit. The skip and mounted outcomes leave the level as found.
int TestCheckSDCard(TestContext* context) {
    uint32_t flags = 0;
    const int32_t result = ReadU32Register(context->handle, kHardwareOptionsRegister, &flags);
    if (result != 0) {
        Format500(context->Msg, "Comm error:  %i", result);
        context->EL = kStatusFatal;
        return 1;
    }
    if (!context->isMax) {
        CopyText(context->Msg, "Max-Only, Skipping.");
        return 0;
    }
    if ((flags & kSdCardMountedFlag) != 0) {
        CopyText(context->Msg, "SD Card Mounted.");
        return 0;
    }
    CopyText(context->Msg, "SD Card could not be mounted.");
    context->EL = kStatusFatal;
    return 1;
}

// Level, code and type are reset before the single three-frame transaction, so a comm failure
// leaves code and type at zero and the constants unchanged. A failing verdict still returns 0. The
// code is compared before the type, and the message ends with (type,code,wired).
int TestReadTestJigInfo(TestContext* context) {
    context->EL = kStatusPassed;
    context->jigCode = 0;
    context->jigType = 0;

    FeedbackFrame frames[3];
    InitWriteFrame(&frames[0], kJigBusSettingsRegister, kJigBusSettingsCount, kFrameBytes, 0);
    for (int32_t i = 0; i < kJigBusSettingsCount; ++i) {
        PutU16BE(frames[0].data + 2 * i, kJigBusSettings[i]);
    }
    InitReadFrame(&frames[1], kJigBlockRegister, kJigBlockRegisterCount, kFrameBytes);
    InitReadFrame(&frames[2], kPortStateBase, 1, kFrameU16);
    const int32_t result = FeedbackTransaction(context->handle, 3, frames);
    if (result != 0) return ReportCommFailure(context, result);

    const uint8_t* block = frames[1].data;
    context->jigCode = block[kJigCodeOffset];
    context->jigType = GetU16BE(block + kJigTypeOffset);
    for (int i = 0; i < kJigValueCount; ++i) {
        // Example: value 3 is the big-endian float at bytes 20 to 23, in group 5.
        context->jigValues[i] = GetF32BE(block + kJigGroupBytes * kJigValueGroups[i]);
    }

    const uint32_t wired = frames[2].asU16[0] & kWiredCodeMask;
    if (wired != static_cast<uint32_t>(context->jigCode)) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Code mismatch: ");
    } else if (context->jigType != kAcceptedJigType) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Wrong Jig Type: ");
    } else {
        CopyText(context->Msg, "Jig found: ");
    }
    AppendFormat(context->Msg, sizeof context->Msg, "(%u,",
                 static_cast<unsigned>(context->jigType));
    AppendFormat(context->Msg, sizeof context->Msg, "%u,", static_cast<unsigned>(context->jigCode));
    AppendFormat(context->Msg, sizeof context->Msg, "%u)", wired);
    return 0;
}

}  // namespace qdt
