// Settings and housekeeping tests against the simulated K5.
#include <cstring>
#include <string>

#include "device/registers.h"
#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

class SettingsTest : public testing_util::SimulatedK5Test {
  protected:
    // With the device opened here, a request dropped at 1 hits the tested function's first
    // request.
    void SetUp() override {
        SimulatedK5Test::SetUp();
        OpenDevice();
    }
    // Reads the stored field into a zeroed buffer one byte longer, so the string stops at the
    // first NUL or after all 40 bytes.
    std::string StoredName() {
        uint8_t bytes[sim::kDeviceNameBytes + 1] = {};
        model.With([&](sim::K5Parts& parts) { parts.settings.DeviceNameBytes(bytes); });
        return std::string(reinterpret_cast<const char*>(bytes));
    }
    // Drops the connection at the given request; the tests then expect code 1230 in Msg.
    void DropNextRequests(int32_t at) {
        sim::K5Faults faults;
        faults.dropConnectionAt = at;
        model.SetFaults(faults);
    }
};

TEST_F(SettingsTest, StartupSettingsAreCheckedAndRestoredOnlyWhereTheStationMayRestore) {
    struct Case {
        bool factory;
        uint32_t options;
        const char* msg;
        int32_t status;
        bool factoryAfter;
    };
    // Factory settings pass with no write; non-factory ones are restored on the calibration
    // station and only warned about on the functional one.
    const Case cases[] = {
        {true, kCalibrationStationOptions, "Factory settings detected", kStatusPassed, true},
        {false, kCalibrationStationOptions, "Changed to factory settings", kStatusPassed, true},
        {false, kFunctionalStationOptions, "non-Factory settings detected", kStatusWarning, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With(
            [&](sim::K5Parts& parts) { parts.settings.SetStartupSettingsFactory(c.factory); });
        // Counters are reset per case so the zero-feedback check counts only this case's requests.
        model.ResetCounters();
        context.options = c.options;
        TestStartupDAQSettings(&context);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.status, context.EL);
        EXPECT_EQ(c.factoryAfter, model.With([&](sim::K5Parts& parts) {
            return parts.settings.StartupSettingsFactory();
        }));
        if (!c.factoryAfter) {
            EXPECT_EQ(0u, model.Counters().feedback);  // nothing written
        }
    }
}

TEST_F(SettingsTest, StartupSettingsReadFailureIsFatal) {
    // The first request is the read of the start-up settings register.
    DropNextRequests(1);
    EXPECT_EQ(1, TestStartupDAQSettings(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
}

TEST_F(SettingsTest, DeviceNameIsKeptOrReplacedByTheSerialDigits) {
    struct Case {
        const char* label;
        const uint8_t* initial;  // kDeviceNameBytes bytes, or nullptr for initialText
        const char* initialText;
        uint64_t serial;
        const char* msg;
        const char* storedAfter;
    };
    uint8_t erased[sim::kDeviceNameBytes];
    std::memset(erased, 0xFF, sizeof erased);
    uint8_t leadingNul[sim::kDeviceNameBytes] = {};
    // Digits in place, first byte NUL; the rest of the field stays NUL.
    std::memcpy(leadingNul + 1, "y_K5_2345", 9);  // NOLINT(bugprone-not-null-terminated-result)
    // The leading-NUL name has the right digits at 6..9 but is still replaced; "Bench_2345" keeps
    // its prefix because only the digits are compared; serial 450010042 gives 42, written as 0042
    // by %04i.
    const Case cases[] = {
        {"erased", erased, nullptr, 450012345, "Name: My_K5_2345", "My_K5_2345"},
        {"leading NUL", leadingNul, nullptr, 450012345, "Name: My_K5_2345", "My_K5_2345"},
        {"other prefix kept", nullptr, "Bench_2345", 450012345, "Name: Bench_2345", "Bench_2345"},
        {"wrong digits", nullptr, "My_K5_2346", 450012345, "Name: My_K5_2345", "My_K5_2345"},
        {"no serial yet", erased, nullptr, 0, "Name: My_K5_0000", "My_K5_0000"},
        {"leading zeros", nullptr, "My_K5_0000", 450010042, "Name: My_K5_0042", "My_K5_0042"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.initial != nullptr) {
            model.With([&](sim::K5Parts& parts) { parts.settings.SetDeviceNameBytes(c.initial); });
        } else {
            model.With([&](sim::K5Parts& parts) { parts.settings.SetDeviceName(c.initialText); });
        }
        context.serialNumber = c.serial;
        // EL preset to warning shows that TestDeviceName sets passed itself.
        context.EL = kStatusWarning;
        EXPECT_EQ(0, TestDeviceName(&context));
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.storedAfter, StoredName());
    }
}

// Forty 'x' bytes give 120*1111-53328 = 79992 from the digit sum, not 7, so the name is replaced
// and the field past the ten new characters must read back NUL.
TEST_F(SettingsTest, ANewNameIsNulPaddedToFortyBytes) {
    uint8_t full[sim::kDeviceNameBytes];
    std::memset(full, 'x', sizeof full);
    model.With([&](sim::K5Parts& parts) { parts.settings.SetDeviceNameBytes(full); });
    context.serialNumber = 7;
    TestDeviceName(&context);
    uint8_t stored[sim::kDeviceNameBytes] = {};
    model.With([&](sim::K5Parts& parts) { parts.settings.DeviceNameBytes(stored); });
    uint8_t expected[sim::kDeviceNameBytes] = {};
    std::memcpy(expected, "My_K5_0007", 10);  // NOLINT(bugprone-not-null-terminated-result)
    EXPECT_EQ(0, std::memcmp(expected, stored, sizeof stored));
}

// Digits 2345 at positions 6..9 match serial 12345, so the name is kept and shown whole although
// it fills the field without a NUL.
TEST_F(SettingsTest, AFortyCharacterNameWithoutNulIsShownWhole) {
    const char* name = "Bench_2345_with_a_name_of_forty_letters!";
    // Guards that the name fills exactly the 40-byte field.
    ASSERT_EQ(sim::kDeviceNameBytes, std::strlen(name));
    model.With([&](sim::K5Parts& parts) { parts.settings.SetDeviceName(name); });
    context.serialNumber = 12345;
    TestDeviceName(&context);
    EXPECT_EQ(std::string("Name: ") + name, context.Msg);
}

TEST_F(SettingsTest, DeviceNameFailuresAreFatalAndTheWriteFailureReplacesTheName) {
    model.With([&](sim::K5Parts& parts) { parts.settings.SetDeviceName("Other"); });
    // At 1 the name read is dropped; at 2 the read succeeds and the write is dropped, so the error
    // text replaces the new name already in Msg and the stored name stays.
    for (int32_t at : {1, 2}) {
        SCOPED_TRACE(at);
        DropNextRequests(at);
        EXPECT_EQ(1, TestDeviceName(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
        EXPECT_EQ("Other", StoredName());
    }
}

class SystemTimeTest : public SettingsTest {
  protected:
    // Seconds from the test environment's wall clock, the same source TestSystemTime compares
    // with.
    uint32_t PcTime() { return static_cast<uint32_t>(env.WallSeconds()); }
};

TEST_F(SystemTimeTest, UnitWithoutClockIsReadAndPasses) {
    // A unit without a clock still gets one read, but nothing is written.
    model.With([&](sim::K5Parts& parts) { parts.identity.SetEdition(false, false); });
    context.isMax = false;
    context.options = kCalibrationStationOptions;
    EXPECT_EQ(0, TestSystemTime(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("RTC not present; Max only", context.Msg);
    EXPECT_EQ(1u, model.Counters().readHolding);
    EXPECT_EQ(0u, model.Counters().feedback);
}

TEST_F(SystemTimeTest, DeltaIsReportedWithoutSettingOnTheFunctionalStation) {
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetEdition(true, false);
        parts.settings.SetClockOffset(-3);
    });
    context.isMax = true;
    context.options = kFunctionalStationOptions;
    EXPECT_EQ(0, TestSystemTime(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // A clock offset of -3 comes through the unsigned wrap as delta -3; the functional options
    // stop before the set.
    EXPECT_EQ("K5: " + std::to_string(PcTime() - 3) + ", delta: -3", context.Msg);
    EXPECT_EQ(0u, model.Counters().feedback);  // never written
    EXPECT_EQ(PcTime() - 3,
              model.With([&](sim::K5Parts& parts) { return parts.settings.DeviceClock(); }));
}

TEST_F(SystemTimeTest, CalibrationStationSetsTheClockAndReadsItBack) {
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetEdition(true, false);
        parts.settings.SetClockOffset(-3);
    });
    context.isMax = true;
    context.options = kCalibrationStationOptions;
    // The readback is before + 2 because the only time that passes is the 2000 ms wait.
    const uint32_t before = PcTime();
    EXPECT_EQ(0, TestSystemTime(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // Set to the PC time of the first read; read back after the 2 s wait.
    EXPECT_EQ(2000, env.totalSleptMs);
    EXPECT_EQ("delta: -3 . Set to: " + std::to_string(before + 2), context.Msg);
    EXPECT_EQ(PcTime(),
              model.With([&](sim::K5Parts& parts) { return parts.settings.DeviceClock(); }));
}

// A day ahead gives delta 86400; the delta is reported, not judged, so the test still passes.
TEST_F(SystemTimeTest, AClockFarAheadGivesALargeDeltaAndStillPasses) {
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetEdition(true, false);
        parts.settings.SetClockOffset(86400);
    });
    context.isMax = true;
    context.options = kFunctionalStationOptions;
    TestSystemTime(&context);
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_EQ("K5: " + std::to_string(PcTime() + 86400) + ", delta: 86400", context.Msg);
}

TEST_F(SystemTimeTest, ReadFailuresAreFatalOnBothPaths) {
    model.With([&](sim::K5Parts& parts) { parts.identity.SetEdition(true, false); });
    context.isMax = true;
    context.options = kCalibrationStationOptions;
    for (int32_t at : {1, 3}) {  // the first read; the read after setting
        SCOPED_TRACE(at);
        DropNextRequests(at);
        EXPECT_EQ(1, TestSystemTime(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    }
    // On a unit without a clock the read still happens before the Max check, so dropping it is
    // fatal too.
    context.isMax = false;
    DropNextRequests(1);
    TestSystemTime(&context);
    EXPECT_EQ(kStatusFatal, context.EL);
}

TEST_F(SettingsTest, ResetRestartsTheUnitWhichKeepsItsNameAndSettings) {
    model.With([&](sim::K5Parts& parts) {
        parts.identity.SetEdition(true, false);
        parts.settings.SetDeviceName("Bench_0001");
        parts.settings.SetStartupSettingsFactory(false);
        parts.settings.SetClockOffset(-10);
    });
    // Leave a line driven low, as earlier tests may.
    ASSERT_EQ(0, WriteU16(context.handle, sim::kDioLineStateBase + 5, 0));
    ASSERT_TRUE(model.With([&](sim::K5Parts& parts) { return parts.dio.LineIsOutput(5); }));

    // EL preset to warning checks that TestReset sets passed itself.
    context.EL = kStatusWarning;
    EXPECT_EQ(0, TestReset(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Soft reset issued", context.Msg);
    EXPECT_EQ(1u, model.Counters().restarts);
    EXPECT_TRUE(model.Restarting());

    // Waiting out the reset downtime lets the unit answer; serial 1 gives 0001, matching
    // Bench_0001, so TestDeviceName only reads and the message shows the kept name.
    env.Advance(sim::kDefaultSoftResetDowntimeMs);
    context.serialNumber = 1;
    TestDeviceName(&context);  // the unit answers again
    EXPECT_STREQ("Name: Bench_0001", context.Msg);
    EXPECT_FALSE(
        model.With([&](sim::K5Parts& parts) { return parts.settings.StartupSettingsFactory(); }));
    // The -10 s clock offset survives the restart.
    EXPECT_EQ(static_cast<uint32_t>(env.WallSeconds() - 10),
              model.With([&](sim::K5Parts& parts) { return parts.settings.DeviceClock(); }));
    EXPECT_FALSE(model.With([&](sim::K5Parts& parts) {
        return parts.dio.LineIsOutput(5);
    }));  // lines are inputs again after start-up
}

}  // namespace
}  // namespace qdt
