// Identification tests run in-process against the simulated K5.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "device/flash.h"
#include "k5/test_functions.h"
#include "run/simulated_k5_test_util.h"
#include "station/config.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

// Used as context.options. On the calibration station an outdated firmware or bootloader is Fatal
// rather than Warning, and opening the device sets register 30014 to 0.0 instead of keeping the
// seeded 2.5.
constexpr uint32_t kCalibrationStation = 0x711E1;
// The other station value: outdated versions only warn, and opening leaves register 30014 as it
// was found.
constexpr uint32_t kFunctionalStation = 0x810000;
// Fill byte for the flash test page before a self-test. Programming over bytes that were not
// erased can only clear bits, so the erase-refused case expects the pattern ANDed with this byte.
constexpr uint8_t kOldPageByte = 0x55;

// Fixture over the simulated K5. Each test seeds and inspects the inherited model, context, env
// and transports, and the helpers here build flash contents and inject a dropped connection.
class IdentificationTest : public testing_util::SimulatedK5Test {
  protected:
    Bytes TestPage() {
        Bytes page(32);
        model.ReadFlash(sim::kFlashTestPage, page.data(), 32);
        return page;
    }
    // Ascending bytes 0..31, so every byte differs and a shifted or partial write shows up in the
    // compare, which a uniform fill would hide.
    static Bytes Pattern() {
        Bytes pattern(32);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
        return pattern;
    }
    // The test page's old bytes 0x55 with the pattern programmed over them.
    static Bytes OldAndPattern() {
        // Worked example: pattern byte 0x1F ANDed with 0x55 gives 0x15, the bits that both the old
        // byte and the pattern leave at one.
        Bytes page = Pattern();
        for (uint8_t& b : page) b &= kOldPageByte;
        return page;
    }
    // Builds a fresh K5Faults with only dropConnectionAt set, so it replaces any fault set
    // earlier. n counts requests from 1: 1 fails the very next request, and 6 lets five through.
    void DropRequest(int32_t n) {
        sim::K5Faults faults;
        faults.dropConnectionAt = n;
        model.SetFaults(faults);
    }
};

// The version text comes back with a Passed level and a zero return, with no model setup.
TEST_F(IdentificationTest, VersionReportsModuleAndLibrary) {
    EXPECT_EQ(0, TestQDtestK5Version(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("QDtestK5 1.25, QDM 1.0100", context.Msg);
}

// Removes both ways to reach a device, the USB transport and the endpoint variable, so open fails
// before any start-up write or settling wait.
TEST_F(IdentificationTest, OpenWithoutDeviceIsFatal) {
    transports.usb = nullptr;
    // The value is copied into a string before unsetenv, since the pointer getenv returned may not
    // survive the variable's removal.
    const char* saved = std::getenv("QDM_USB_ENDPOINT");
    const std::string endpoint = saved != nullptr ? saved : "";
    unsetenv("QDM_USB_ENDPOINT");
    context.record.serialPreset.presetLoaded = 1;
    context.handle = 7;
    EXPECT_EQ(1, TestOpenDravlek(&context));
    // Restored right after the call, and only if it was set, so later tests see the environment as
    // it was.
    if (saved != nullptr) setenv("QDM_USB_ENDPOINT", endpoint.c_str(), 1);
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("No Dravleks found (1227)", context.Msg);
    // A failed open zeroes the handle but leaves the preset flag set, and no settling wait
    // happens.
    EXPECT_EQ(0, context.handle);
    EXPECT_EQ(1, context.record.serialPreset.presetLoaded);
    EXPECT_EQ(0, env.totalSleptMs);
}

// Bit 0 of the hardware-id flags picks the Max edition and bit 1 picks WiFi: 3 gives both, 2 WiFi
// only, 1 Max only. 0xFFFFFFFC sets every other bit to show they are ignored.
TEST_F(IdentificationTest, OpenIdentifiesTheEdition) {
    struct Case {
        uint32_t flags;
        const char* msg;
        bool isMax;
        bool hasWiFi;
    };
    const Case cases[] = {
        {3, "Dravlek K5-Max Found", true, true},        {2, "Dravlek K5 Found", false, true},
        {1, "Dravlek K5-Max Found", true, false},       {0, "Dravlek K5 Found", false, false},
        {0xFFFFFFFC, "Dravlek K5 Found", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) { parts.identity.SetHardwareIdFlags(c.flags); });
        // Seeded to the opposite of the expected values, so a passing case proves open wrote both
        // fields.
        context.isMax = !c.isMax;
        context.hasWiFi = !c.hasWiFi;
        context.record.serialPreset.presetLoaded = 1;
        EXPECT_EQ(0, TestOpenDravlek(&context));
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.isMax, context.isMax);
        EXPECT_EQ(c.hasWiFi, context.hasWiFi);
        EXPECT_GT(context.handle, 0);
        EXPECT_EQ(context.handle, context.usbHandle);
        EXPECT_EQ(0, context.record.serialPreset.presetLoaded);
        // Closed and zeroed so the next case opens a new handle rather than reusing this one.
        QDM_Close(context.handle);
        context.handle = context.usbHandle = 0;
    }
}

// Each register is seeded with a value open never writes (7 or 9), so the expected 0 or 1
// afterwards proves open wrote it. One open must sleep exactly 5000 ms.
TEST_F(IdentificationTest, OpenWritesTheStartupRegistersAroundTheSettlingWait) {
    struct Case {
        uint32_t options;
        float jigOutput;  // 30014 afterwards; written only on a jig station
    };
    const Case cases[] = {{kFunctionalStation, 2.5f}, {kCalibrationStation, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        model.SetU32(4990, 7);
        model.SetU16(48005, 9);
        model.SetU16(48003, 9);
        model.SetU16(48004, 9);
        model.SetU16(43990, 9);
        model.SetF32(30014, 2.5f);
        // Reset per case so the 5000 ms check counts only this open's wait.
        env.totalSleptMs = 0;
        context.options = c.options;
        ASSERT_EQ(0, TestOpenDravlek(&context));
        EXPECT_EQ(5000, env.totalSleptMs);
        uint32_t u32 = 0;
        uint16_t u16 = 0;
        float f32 = 0;
        model.GetU32(4990, &u32);
        EXPECT_EQ(0u, u32);
        model.GetU16(48005, &u16);
        EXPECT_EQ(1, u16);
        model.GetU16(48003, &u16);
        EXPECT_EQ(1, u16);
        model.GetU16(48004, &u16);
        EXPECT_EQ(0, u16);
        model.GetU16(43990, &u16);
        EXPECT_EQ(1, u16);
        model.GetF32(30014, &f32);
        // On the functional station 2.5 is the seeded value left alone; the calibration station
        // overwrites it with 0.0.
        EXPECT_EQ(c.jigOutput, f32);
        QDM_Close(context.handle);
        context.handle = context.usbHandle = 0;
    }
}

// A product id of 5 passes, with a tolerance wide enough for 5.000001 but not for 5.1. The failure
// text prints the id with no fraction, so 5.1 reads as 5 and NaN reads as nan.
TEST_F(IdentificationTest, OpenChecksTheProductId) {
    struct Case {
        float productId;
        int32_t EL;
        const char* msg;
    };
    const Case cases[] = {
        {5.0f, kStatusPassed, "Dravlek K5 Found"},
        {5.000001f, kStatusPassed, "Dravlek K5 Found"},
        {5.1f, kStatusFatal, "Can not process HW ID: 5,"},
        {7.0f, kStatusFatal, "Can not process HW ID: 7,"},
        {NAN, kStatusFatal, "Can not process HW ID: nan,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) { parts.identity.SetProductId(c.productId); });
        context.record.serialPreset.presetLoaded = 1;
        // The return is 0 for an identified device and 1 for the fatal cases.
        EXPECT_EQ(c.EL == kStatusPassed ? 0 : 1, TestOpenDravlek(&context));
        EXPECT_EQ(c.EL, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        // Only an identified device clears the preset.
        EXPECT_EQ(c.EL == kStatusPassed ? 0 : 1, context.record.serialPreset.presetLoaded);
        QDM_Close(context.handle);
        context.handle = context.usbHandle = 0;
    }
}

// The hardware-id flags are 3, yet isMax and hasWiFi end false, since the identification reply
// never arrives and the comm failure is reported with code 1230.
TEST_F(IdentificationTest, OpenReportsAFailedIdentificationAsCommError) {
    model.With([&](sim::K5Parts& parts) { parts.identity.SetHardwareIdFlags(3); });
    DropRequest(6);  // five start-up writes, then the identification
    context.options = kFunctionalStation;
    EXPECT_EQ(1, TestOpenDravlek(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    EXPECT_FALSE(context.isMax);
    EXPECT_FALSE(context.hasWiFi);
}

// Firmware must be exactly 1.0215 (both 1.0214 and 1.0216 fail), and the bootloader at least
// 0.9500, except that chip 74 accepts 0.9499. A miss appends the requirement and is Warning on the
// functional station and Fatal on the calibration one. NaN fails either check.
TEST_F(IdentificationTest, FirmwareAndBootloaderVerdicts) {
    struct Case {
        float firmware;
        float bootloader;
        uint32_t chip;
        uint32_t options;
        int32_t EL;
        const char* msg;
    };
    const Case cases[] = {
        {1.0215f, 0.95f, 20, kFunctionalStation, kStatusPassed, "FW 1.0215, BS 0.9500, FC 20"},
        {1.0215f, 0.9499f, 74, kFunctionalStation, kStatusPassed, "FW 1.0215, BS 0.9499, FC 74"},
        {1.0215f, 0.9499f, 74, kCalibrationStation, kStatusPassed, "FW 1.0215, BS 0.9499, FC 74"},
        {1.0215f, 0.9499f, 20, kFunctionalStation, kStatusWarning,
         "FW 1.0215, BS 0.9499, FC 20, BS 0.9500 Required"},
        {1.0215f, 0.9499f, 20, kCalibrationStation, kStatusFatal,
         "FW 1.0215, BS 0.9499, FC 20, BS 0.9500 Required"},
        {1.0216f, 0.95f, 20, kFunctionalStation, kStatusWarning,
         "FW 1.0216, BS 0.9500, FC 20, FW 1.0215 Required"},
        {1.0216f, 0.95f, 20, kCalibrationStation, kStatusFatal,
         "FW 1.0216, BS 0.9500, FC 20, FW 1.0215 Required"},
        // The firmware requirement is reported before the bootloader's.
        {1.0214f, 0.90f, 20, kFunctionalStation, kStatusWarning,
         "FW 1.0214, BS 0.9000, FC 20, FW 1.0215 Required"},
        {NAN, 0.95f, 20, kFunctionalStation, kStatusWarning,
         "FW nan, BS 0.9500, FC 20, FW 1.0215 Required"},
        {1.0215f, NAN, 20, kCalibrationStation, kStatusFatal,
         "FW 1.0215, BS nan, FC 20, BS 0.9500 Required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        // Reopened in each case because the case closes the handle at its end.
        OpenDevice();
        model.With([&](sim::K5Parts& parts) {
            parts.identity.SetFirmwareVersion(c.firmware);
            parts.identity.SetBootloaderVersion(c.bootloader);
            parts.identity.SetFlashChip(c.chip, 0);
        });
        context.options = c.options;
        // Starting from Warning shows that a passing check sets Passed itself rather than keeping
        // the level.
        context.EL = kStatusWarning;
        EXPECT_EQ(0, TestFirmwareVersion(&context));
        EXPECT_EQ(c.EL, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        // The versions as received, widened (NaN compares as NaN).
        EXPECT_EQ(FloatBits(c.firmware), FloatBits(static_cast<float>(context.firmwareVersion)));
        EXPECT_EQ(FloatBits(c.bootloader), FloatBits(static_cast<float>(context.bootstrapVersion)));
        QDM_Close(context.handle);
    }
}

// Flags 0x41 make chip 20 unknown, though flags 0 accept it. The chip verdict is Fatal and
// replaces the version text (firmware 1.0216 alone would only warn). The console trace prints the
// id in decimal and the flags in hex.
TEST_F(IdentificationTest, UnknownFlashChipIsFatalAndTraced) {
    OpenDevice();
    model.With([&](sim::K5Parts& parts) { parts.identity.SetFlashChip(20, 0x41); });
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetFirmwareVersion(1.0216f);
    });  // the chip verdict replaces the version text
    context.options = kFunctionalStation;
    EXPECT_EQ(0, TestFirmwareVersion(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Unknown flash chip: 20", context.Msg);
    EXPECT_EQ("Flash ID: 20, Flash flags: 41", env.console);
}

// A good page ends with the pattern and reports FC 200. A page that reads back all ones, refused
// programming or a refused erase returns -9999 and reports FC 0.
TEST_F(IdentificationTest, FlashSelfTestOnChipZero) {
    struct Case {
        const char* what;
        bool badPage;
        int32_t failEraseAt;
        int32_t failWriteAt;
        int result;
        const char* msg;
        Bytes pageAfter;
    };
    const Case cases[] = {
        {"good page", false, 0, 0, 0, "FW 1.0215, BS 0.9500, FC 200", Pattern()},
        {"page bits stuck at one", true, 0, 0, -9999, "FW 1.0215, BS 0.9500, FC 0",
         Bytes(32, 0xFF)},
        {"programming refused", false, 0, 1, -9999, "FW 1.0215, BS 0.9500, FC 0", Bytes(32, 0xFF)},
        // The erase fails: the page keeps its old bytes, programmed over.
        {"erase refused", false, 1, 0, -9999, "FW 1.0215, BS 0.9500, FC 0", OldAndPattern()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate model, transport and context per case, so flash contents and fault counters
        // from one case cannot leak into the next or into the fixture's device.
        sim::K5Model unit{&env};
        sim::ModelTransport unitTransport(&unit);
        TestContext ctx = EmptyContext(&platform);
        ASSERT_EQ(0, qdm::OpenTransport(&unitTransport, &ctx.handle));
        // Seeding 0x55 makes the erase visible: an erased page reads 0xFF, while an unerased one
        // keeps these bits.
        const Bytes old(32, kOldPageByte);
        unit.WriteFlash(sim::kFlashTestPage, old.data(), 32);
        unit.With([&](sim::K5Parts& parts) { parts.identity.SetBadFlashTestPage(c.badPage); });
        sim::K5Faults faults;
        // A value of 1 fails the first erase or write; 0 leaves it working, as the good-page case
        // shows.
        faults.failEraseAt = c.failEraseAt;
        faults.failWriteAt = c.failWriteAt;
        unit.SetFaults(faults);
        ctx.EL = kStatusWarning;
        ctx.options = kFunctionalStation;
        EXPECT_EQ(c.result, TestFirmwareVersion(&ctx));
        EXPECT_EQ(kStatusPassed, ctx.EL);  // a failed self-test leaves the level alone
        EXPECT_STREQ(c.msg, ctx.Msg);
        Bytes page(32);
        unit.ReadFlash(sim::kFlashTestPage, page.data(), 32);
        EXPECT_EQ(c.pageAfter, page);
        QDM_Close(ctx.handle);
    }
}

TEST_F(IdentificationTest, FirmwareVersionCommErrorKeepsOldValues) {
    OpenDevice();
    // Sentinels that the failed read must leave untouched.
    context.firmwareVersion = -1;
    context.bootstrapVersion = -1;
    DropRequest(1);
    EXPECT_EQ(1, TestFirmwareVersion(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    EXPECT_EQ(-1, context.firmwareVersion);
    EXPECT_EQ(-1, context.bootstrapVersion);
}

// On success TestHardwareVersion does not set the level; it keeps the Warning or Passed the
// firmware check left. It prints two decimals, so 2.004 shows as 2.00. A dropped request still
// makes it Fatal.
TEST_F(IdentificationTest, HardwareVersionInheritsThePreviousLevel) {
    OpenDevice();
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetFlashChip(20, 0);
        parts.identity.SetFirmwareVersion(1.0216f);
    });
    context.options = kFunctionalStation;
    TestFirmwareVersion(&context);
    ASSERT_EQ(kStatusWarning, context.EL);
    EXPECT_EQ(0, TestHardwareVersion(&context));
    EXPECT_EQ(kStatusWarning, context.EL);
    EXPECT_STREQ("HW 1.30", context.Msg);

    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetFirmwareVersion(1.0215f);
        parts.identity.SetHardwareVersion(2.004f);
    });
    // Rerunning the firmware check with 1.0215 brings the level back to Passed before the second
    // hardware read.
    TestFirmwareVersion(&context);
    ASSERT_EQ(kStatusPassed, context.EL);
    EXPECT_EQ(0, TestHardwareVersion(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("HW 2.00", context.Msg);

    DropRequest(1);
    EXPECT_EQ(1, TestHardwareVersion(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
}

// The minimum is compared on the float, not on the printed text: both neighbouring bit patterns
// print 0.6606, yet the lower one fails. A pass keeps the incoming level and a miss sets Fatal.
TEST_F(IdentificationTest, RecoveryVersion) {
    struct Case {
        uint32_t bits;
        int32_t EL;  // the level before is Warning
        const char* msg;
    };
    const Case cases[] = {
        {0x3F291D15, kStatusWarning, "0.6606"},  // just above 0.6606: the level stays
        {0x3F291D14, kStatusFatal, "0.6606, 0.6606 Required"},
        {0x3F800000, kStatusWarning, "1.0000"},
        {0x3F000000, kStatusFatal, "0.5000, 0.6606 Required"},
        {0x7FC00000, kStatusFatal, "nan, 0.6606 Required"},  // no version at all
    };
    OpenDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With(
            [&](sim::K5Parts& parts) { parts.identity.SetRecoveryVersion(FloatFromBits(c.bits)); });
        context.EL = kStatusWarning;
        EXPECT_EQ(0, TestRecoveryVersion(&context));
        EXPECT_EQ(c.EL, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }

    // A good version in a header that is not whole. The unit's header is the
    // loader's copy of a K5 recovery file (magic, type, versions, a
    // 32-page length, text, zero end).
    model.With([&](sim::K5Parts& parts) { parts.identity.SetRecoveryVersion(0.6606f); });
    // Each case overwrites the stored header from offset with bytes, so only that field differs
    // from a good header.
    struct HeaderCase {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
        const char* msg;
    };
    // The cut cases fill from the offset to byte 128 with 0xFF (12 + 116, 16 + 112, 40 + 88), so
    // the header stops early. The magic is at offset 0, the image type at 4 and the length at 24.
    const HeaderCase headerCases[] = {
        {"cut after 12 bytes", 12, std::vector<uint8_t>(116, 0xFF),
         "0.6606, Bad Header: incomplete"},
        {"cut after 16 bytes", 16, std::vector<uint8_t>(112, 0xFF),
         "0.6606, Bad Header: incomplete"},
        {"cut in the second chunk", 40, std::vector<uint8_t>(88, 0xFF),
         "0.6606, Bad Header: incomplete"},
        {"magic", 0, {'Q', 'D', 'F', 'Y'}, "0.6606, Bad Header: magic"},
        {"image type", 4, {0x05, 0xF5, 0xE1, 0x01}, "0.6606, Bad Header: image type"},
        {"length zero", 24, {0, 0, 0, 0}, "0.6606, Bad Header: length"},
        {"length past the area", 24, {0, 2, 0, 1}, "0.6606, Bad Header: length"},
    };
    for (const HeaderCase& c : headerCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header(128);
        ASSERT_EQ(0, model.ReadFlash(kRecoveryInfoAddress, header.data(), 128));
        std::vector<uint8_t> changed = header;
        std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + c.offset);
        ASSERT_EQ(0, model.WriteFlash(kRecoveryInfoAddress, changed.data(), 128));
        // A header fault makes the level Fatal even though the version itself passes.
        context.EL = kStatusPassed;
        EXPECT_EQ(0, TestRecoveryVersion(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        // The good header goes back after every case, so the next case changes a single field.
        ASSERT_EQ(0, model.WriteFlash(kRecoveryInfoAddress, header.data(), 128));
    }
    // With the header restored, the version passes again, confirming the restores.
    context.EL = kStatusPassed;
    EXPECT_EQ(0, TestRecoveryVersion(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("0.6606", context.Msg);

    // A dropped request returns 1, unlike a bad version or header, which return 0.
    DropRequest(1);
    context.EL = kStatusPassed;
    EXPECT_EQ(1, TestRecoveryVersion(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
}

}  // namespace
}  // namespace qdt
