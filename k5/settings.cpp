// Settings and housekeeping tests: the device's start-up settings, its name, its
// real-time clock, and the soft reset late in a calibration-station run.
#include <cstring>

#include "base/numbers.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "k5/test_functions.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "run/context.h"

namespace qdt {

namespace {

constexpr int32_t kStartupSettingsRegister = 49000;
constexpr int32_t kFactorySettingsRegister = 49004;
constexpr uint32_t kFactoryDefaultsKey = 0x71B9A05D;
// Value of register 49000 that counts as factory settings; any other value is treated as
// non-factory.
constexpr uint32_t kFactorySettingsState = 1;

constexpr int32_t kDeviceNameRegister = 60500;
constexpr int32_t kDeviceNameRegisterCount = 20;
// Two bytes per register: 20 registers give the 40-byte name field.
constexpr size_t kDeviceNameBytes = 2 * kDeviceNameRegisterCount;
constexpr size_t kNewNameBufferBytes = 50;
// The serial modulo 10000 keeps its last four decimal digits, e.g. 450012345 gives 2345.
constexpr uint64_t kNameNumberModulus = 10000;
// The four name characters at positions 6..9 read as a decimal number; 53328 is
// what "0000" gives in the same sum.
constexpr int kNameDigitsOffset = 6;
constexpr int32_t kAsciiZeroDigitsSum = 53328;
constexpr uint8_t kNameNul = 0x00;
constexpr uint8_t kNameErased = 0xFF;

constexpr int32_t kClockRegister = 61500;
constexpr int32_t kClockSetRegister = 61504;
constexpr int64_t kClockSetWaitMs = 2000;

constexpr int32_t kSoftResetRegister = 61994;

}  // namespace

// Passes on factory settings; otherwise writes the factory-defaults key to register 49004 where
// the options allow restoring, and else passes with a warning. A failed read or write goes to
// ReportCommFailure, which the tests show sets EL fatal, puts "Comm Error: (code)" in Msg and
// returns 1; every other path returns 0.
int TestStartupDAQSettings(TestContext* context) {
    context->EL = kStatusPassed;
    double value = 0.0;
    const int32_t result =
        QDM_eReadAddress(context->handle, kStartupSettingsRegister, QDM_UINT32, &value);
    if (result != QDM_NOERROR) return ReportCommFailure(context, result);
    if (TruncateToU32(value) == kFactorySettingsState) {
        CopyText(context->Msg, "Factory settings detected");
        return 0;
    }
    if ((context->options & kOptionRestoreFactorySettings) != 0) {
        // Refused, nothing was changed: the text must not say so.
        const int32_t written =
            WriteU32(context->handle, kFactorySettingsRegister, kFactoryDefaultsKey);
        if (written != 0) return ReportCommFailure(context, written);
        CopyText(context->Msg, "Changed to factory settings");
        return 0;
    }
    CopyText(context->Msg, "non-Factory settings detected");
    context->EL = kStatusWarning;
    return 0;
}

// Reads the 40-byte name in one feedback transaction and keeps it when its first byte is neither
// NUL nor erased and its digits at 6..9 match the serial; otherwise writes My_K5_ followed by the
// last four serial digits.
int TestDeviceName(TestContext* context) {
    context->EL = kStatusPassed;
    FeedbackFrame frame;
    InitReadFrame(&frame, kDeviceNameRegister, kDeviceNameRegisterCount, kFrameBytes);
    int32_t result = FeedbackTransaction(context->handle, 1, &frame);
    if (result != 0) return ReportCommFailure(context, result);
    CopyText(context->Msg, "Name: ");

    const uint64_t expected = context->serialNumber % kNameNumberModulus;
    const uint8_t* name = frame.data;
    int32_t number = 0;
    // Each byte is added at its decimal weight, so ASCII digits less 53328 give the number: "2345"
    // gives 50*1000+51*100+52*10+53 = 55673, and 55673-53328 = 2345.
    for (int i = 0; i < 4; ++i) number = number * 10 + name[kNameDigitsOffset + i];
    number -= kAsciiZeroDigitsSum;

    if (name[0] != kNameNul && name[0] != kNameErased &&
        static_cast<int64_t>(number) == static_cast<int64_t>(expected)) {
        // One byte longer than the field and zeroed, so a 40-byte name with no NUL is still
        // terminated when appended.
        char stored[kDeviceNameBytes + 1] = {};
        std::memcpy(stored, name, kDeviceNameBytes);
        AppendText(context->Msg, stored);
        return 0;
    }

    char newName[kNewNameBufferBytes] = {};
    FormatText(newName, sizeof newName, "My_K5_%04i", static_cast<int>(expected));
    AppendText(context->Msg, newName);
    InitWriteFrame(&frame, kDeviceNameRegister, kDeviceNameRegisterCount, kFrameBytes, 0);
    // newName is zero-filled past the formatted text, so the 40 bytes copied leave the rest of the
    // field NUL.
    std::memcpy(frame.data, newName, kDeviceNameBytes);
    result = FeedbackTransaction(context->handle, 1, &frame);
    if (result != 0) return ReportCommFailure(context, result);
    return 0;
}

// The clock is read before the Max check, so a unit without a real-time clock still costs one
// read, and a failed read is fatal there too.
int TestSystemTime(TestContext* context) {
    Env* env = context->platform->env;
    context->EL = kStatusPassed;
    double value = 0.0;
    int32_t result = QDM_eReadAddress(context->handle, kClockRegister, QDM_UINT32, &value);
    if (result != QDM_NOERROR) return ReportCommFailure(context, result);
    const uint32_t deviceTime = TruncateToU32(value);
    if (!context->isMax) {
        CopyText(context->Msg, "RTC not present; Max only");
        return 0;
    }
    const uint32_t pcTime = static_cast<uint32_t>(context->platform->env->WallSeconds());
    // Subtracting unsigned and casting gives a signed delta across the wrap: a clock 3 s behind
    // gives 0xFFFFFFFD, read as -3.
    const int32_t delta = static_cast<int32_t>(deviceTime - pcTime);
    Format500(context->Msg, "K5: %i, delta: %i", static_cast<int32_t>(deviceTime), delta);
    if ((context->options & kOptionSetSystemTime) == 0) return 0;

    // Sets the clock to the PC time taken at the first read, waits for it to take, then reads it
    // back; Msg is rebuilt as the delta followed by the value read.
    result = WriteU32(context->handle, kClockSetRegister, pcTime);
    if (result != 0) return ReportCommFailure(context, result);
    Wait(env, kClockSetWaitMs, "clock set wait");
    value = 0.0;
    result = QDM_eReadAddress(context->handle, kClockRegister, QDM_UINT32, &value);
    if (result != QDM_NOERROR) return ReportCommFailure(context, result);
    Format500(context->Msg, "delta: %i ", delta);
    AppendFormat(context->Msg, sizeof context->Msg, ". Set to: %i",
                 static_cast<int32_t>(TruncateToU32(value)));
    return 0;
}

int TestReset(TestContext* context) {
    context->EL = kStatusPassed;
    // A refused reset leaves the unit on the constants it had before calibration.
    const int32_t result = WriteU32(context->handle, kSoftResetRegister, 0);
    if (result != 0) return ReportCommFailure(context, result);
    CopyText(context->Msg, "Soft reset issued");
    // The unit is restarting and may well drop this one: the accuracy test
    // writes the register again and checks it.
    (void)WriteU16(context->handle, kAnalogEnableRegister, 1);
    return 0;
}

}  // namespace qdt
