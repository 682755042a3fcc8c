// SD card and test-jig identification tests against the simulated K5.
#include <cmath>
#include <cstring>

#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"

namespace qdt {
namespace {

// Each test starts with the fixture's device open on the calibration station.
class JigTest : public testing_util::SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        OpenDevice();
        context.options = kCalibrationStationOptions;
    }
    // Fails the first request made after it.
    void DropNextRequest() {
        sim::K5Faults faults;
        faults.dropConnectionAt = 1;
        model.SetFaults(faults);
    }
};

// Passing and skipping leave the level at the Warning seeded before; only an unmounted card sets
// Fatal.
TEST_F(JigTest, SdCardIsCheckedOnlyOnTheMaxEdition) {
    struct Case {
        bool max;
        bool inserted;
        const char* msg;
        int32_t status;  // EL after the test; Warning when left as found
        int result;
    };
    const Case cases[] = {
        {false, true, "Max-Only, Skipping.", kStatusWarning, 0},
        {true, true, "SD Card Mounted.", kStatusWarning, 0},
        {true, false, "SD Card could not be mounted.", kStatusFatal, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) {
            // The model's edition is set to match context.isMax, the field the check reads.
            parts.identity.SetEdition(c.max, false);
            parts.identity.SetSdCardInserted(c.inserted);
        });
        context.isMax = c.max;
        context.EL = kStatusWarning;
        EXPECT_EQ(c.result, TestCheckSDCard(&context));
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.status, context.EL);
    }
}

// The failure code is printed raw, not in the bracketed form that other checks use.
TEST_F(JigTest, SdCardReadFailureIsFatalEvenWithoutTheMaxEdition) {
    context.isMax = false;
    DropNextRequest();
    EXPECT_EQ(1, TestCheckSDCard(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm error:  1230", context.Msg);
}

// The default jig stores code 5 and type 6 and is wired as 5.
TEST_F(JigTest, GoodJigIsFoundAndItsConstantsKept) {
    model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
    const double constants[6] = {4.125, 3.875, 19950.0, 50100.0, 0.1, 99000.0};
    model.With([&](sim::K5Parts& parts) { parts.jig.SetConstants(constants); });
    context.EL = kStatusWarning;
    EXPECT_EQ(0, TestReadTestJigInfo(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Jig found: (6,5,5)", context.Msg);
    EXPECT_EQ(5, context.jigCode);
    EXPECT_EQ(6, context.jigType);
    for (int i = 0; i < 6; ++i) {
        // Constants pass through 32-bit floats, so 0.1 comes back as the float nearest 0.1,
        // widened to double.
        EXPECT_EQ(static_cast<double>(static_cast<float>(constants[i])), context.jigValues[i]) << i;
    }
}

TEST_F(JigTest, IdentificationFailuresShowTypeStoredCodeAndWiredCode) {
    uint8_t blank[sim::kJigBlockBytes];
    std::memset(blank, 0xFF, sizeof blank);
    struct Case {
        const char* label;
        bool attached;
        const uint8_t* memory;  // nullptr: the default memory with code and type below
        uint8_t storedCode;
        uint16_t type;
        uint8_t wiredCode;
        const char* msg;
        int32_t jigCode;
        int32_t jigType;
    };
    // Blank 0xFF memory reads as code 255 and type 65535. Code 7 with a correct type still fails
    // on the code. Code 9 wired as 9 fails only on type 7. With no jig the bus reads all ones and
    // the wired lines read 31.
    const Case cases[] = {
        {"blank memory", true, blank, 0, 0, 5, "Code mismatch: (65535,255,5)", 255, 65535},
        {"code checked before type", true, nullptr, 7, 6, 5, "Code mismatch: (6,7,5)", 7, 6},
        {"wrong type", true, nullptr, 9, 7, 9, "Wrong Jig Type: (7,9,9)", 9, 7},
        {"no jig: idle bus, lines high", false, nullptr, 5, 6, 5, "Code mismatch: (65535,255,31)",
         255, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh model per case leaves the fixture's device untouched; context.handle points at
        // the fresh one.
        sim::K5Model fresh{&env};
        sim::ModelTransport freshTransport{&fresh};
        int32_t handle = 0;
        ASSERT_EQ(0, qdm::OpenTransport(&freshTransport, &handle));
        fresh.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(c.attached); });
        if (c.memory != nullptr) {
            fresh.With([&](sim::K5Parts& parts) { parts.jig.SetMemory(c.memory); });
        } else {
            fresh.With([&](sim::K5Parts& parts) { parts.jig.SetIdentity(c.storedCode, c.type); });
        }
        fresh.With([&](sim::K5Parts& parts) { parts.jig.SetWiredCode(c.wiredCode); });
        context.handle = handle;
        EXPECT_EQ(0, TestReadTestJigInfo(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.jigCode, context.jigCode);
        EXPECT_EQ(c.jigType, context.jigType);
        QDM_Close(handle);
    }
    // Points the context back at the fixture's device after the fresh handles are closed.
    context.handle = context.usbHandle;
}

// Float bytes that are all ones are NaN, so a blank memory yields six NaN constants.
TEST_F(JigTest, BlankMemoryLeavesConstantsThatAreNotNumbers) {
    uint8_t blank[sim::kJigBlockBytes];
    std::memset(blank, 0xFF, sizeof blank);
    model.With([&](sim::K5Parts& parts) {
        parts.jig.SetAttached(true);
        parts.jig.SetMemory(blank);
    });
    TestReadTestJigInfo(&context);
    for (double v : context.jigValues) EXPECT_TRUE(std::isnan(v));
}

// Code and type are cleared before the request, while the constants are written only after a good
// read.
TEST_F(JigTest, ReadFailureClearsCodeAndTypeButKeepsTheConstants) {
    model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
    context.jigCode = 5;
    context.jigType = 6;
    for (int i = 0; i < 6; ++i) context.jigValues[i] = i + 0.5;
    DropNextRequest();
    EXPECT_EQ(1, TestReadTestJigInfo(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1230)", context.Msg);
    EXPECT_EQ(0, context.jigCode);
    EXPECT_EQ(0, context.jigType);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(i + 0.5, context.jigValues[i]);
}

}  // namespace
}  // namespace qdt
