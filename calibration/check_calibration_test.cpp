// Check Calibration against the simulated K5's flash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "calibration/cal_constants.h"
#include "calibration/test_functions.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "platform/fake_platform.h"
#include "run/catalogue.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace qdt {
namespace {

using Words = std::vector<std::pair<int, float>>;

class CheckCalibrationTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    // Stores a record of the nominal values as a calibration of the edition
    // writes it (HR words zero on a unit that is not a Max), with some words
    // replaced.
    void StoreRecord(const Words& changes, bool isMax) {
        uint8_t record[kCalRecordSize] = {};
        for (int i = 0; i < kCalConstantCount; ++i) {
            const bool hr = i >= kCalHRFirst && i <= kCalHRLast;
            const float value = !isMax && hr ? 0.0f : static_cast<float>(kCalConstants[i].nominal);
            PutF32BE(record + kCalWordSize * i, value);
        }
        for (const auto& change : changes)
            PutF32BE(record + kCalWordSize * change.first, change.second);
        ASSERT_EQ(0, model.WriteFlash(kCalibrationAddress, record, kCalRecordSize));
    }

    int Run(uint32_t options, bool isMax) {
        context = EmptyContext(&platform);
        context.handle = handle;
        context.options = options;
        context.isMax = isMax;
        context.EL = kStatusRunning;
        return TestCheckCalibration(&context);
    }

    FakeEnv env;
    Platform platform = PlatformWith(&env);
    sim::K5Model model{&env};
    sim::ModelTransport transport{&model};
    int32_t handle = 0;
    TestContext context;
};

Words HRZero() {
    Words w;
    for (int i = kCalHRFirst; i <= kCalHRLast; ++i) w.push_back({i, 0.0f});
    return w;
}

Words HRNominal() {
    Words w;
    for (int i = kCalHRFirst; i <= kCalHRLast; ++i) {
        w.push_back({i, static_cast<float>(kCalConstants[i].nominal)});
    }
    return w;
}

TEST_F(CheckCalibrationTest, JudgesTheStoredRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Words changes;
        bool isMax;
        int result;
        const char* msg;
    };
    const Case cases[] = {
        {"nominal record", {}, true, 0, "Calibration Good"},
        {"zero HR words, non-Max", HRZero(), false, 0, "Calibration Good"},
        {"zero HR words, Max", HRZero(), true, 1, "Cal Failed: HR 10.0V PSlope 0.000e+00"},
        {"HS 1.00V NSlope off",
         {{5, -3.4e-05f}},
         false,
         1,
         "Cal Failed: HS 1.00V NSlope -3.400e-05"},
        {"DAC0 offset -150", {{kCalDac0Offset, -150.0f}}, false, 0, "Calibration Good"},
        {"DAC0 offset 250",
         {{kCalDac0Offset, 250.0f}},
         false,
         1,
         "Cal Failed: DAC0 Offset 2.500e+02"},
        {"only the first failure",
         {{kCalIBias, 1.0f}, {kCalTempSlope, 0.0f}},
         false,
         1,
         "Cal Failed: Temp Slope 0.000e+00"},
        {"not a number", {{3, nan}}, false, 1, "Cal Failed: HS 10.0V Offset nan"},
        {"not a number in HR, Max", {{25, nan}}, true, 1, "Cal Failed: HR 0.10V NSlope nan"},
        // A non-Max unit's calibration writes its HR words as zero: anything
        // else there was not written by one.
        {"not a number in HR, non-Max", {{25, nan}}, false, 1, "Cal Failed: HR 0.10V NSlope nan"},
        {"HR values on a non-Max unit", HRNominal(), false, 1,
         "Cal Failed: HR 10.0V PSlope 3.158e-04"},
        // The temperature constants are written as their nominal values.
        {"Temp Slope within tolerance, not nominal",
         {{kCalTempSlope, -92.5f}},
         true,
         1,
         "Cal Failed: Temp Slope -9.250e+01"},
        {"Temp Offset one step off nominal",
         {{kCalTempOffset, std::nextafter(467.6f, 0.0f)}},
         false,
         1,
         "Cal Failed: Temp Offset 4.676e+02"},
        // An erased word anywhere is a cut write, reported before any value.
        {"erased HR word, non-Max",
         {{20, FloatFromBits(0xFFFFFFFF)}},
         false,
         1,
         "Calibration Incomplete: word 20 erased"},
        {"erased zero word after the constants",
         {{100, FloatFromBits(0xFFFFFFFF)}, {kCalDac0Offset, 250.0f}},
         true,
         1,
         "Calibration Incomplete: word 100 erased"},
    };
    for (const Case& c : cases) {
        StoreRecord(c.changes, c.isMax);
        // On the functional station a bad record is Fatal; on the calibration
        // station it is only noted, the device being calibrated later.
        EXPECT_EQ(c.result, Run(kFunctionalStationOptions, c.isMax)) << c.what;
        EXPECT_STREQ(c.msg, context.Msg) << c.what;
        EXPECT_EQ(c.result == 0 ? kStatusPassed : kStatusFatal, context.EL) << c.what;
        EXPECT_EQ(c.result, Run(kCalibrationStationOptions, c.isMax)) << c.what;
        EXPECT_STREQ(c.msg, context.Msg) << c.what;
        EXPECT_EQ(kStatusPassed, context.EL) << c.what;
    }
}

// The record as the station writes it, cut after every byte: the bytes from
// the cut on are still erased. Every cut is refused; none reads as good.
TEST_F(CheckCalibrationTest, EveryCutOfTheWriteIsRefused) {
    for (bool isMax : {false, true}) {
        StoreRecord({}, isMax);
        uint8_t whole[kCalRecordSize];
        ASSERT_EQ(0, model.ReadFlash(kCalibrationAddress, whole, kCalRecordSize));
        // A cut after 0 bytes leaves the record blank (its own message).
        for (int cut = 1; cut < kCalRecordSize; ++cut) {
            uint8_t torn[kCalRecordSize];
            std::memcpy(torn, whole, kCalRecordSize);
            std::memset(torn + cut, kErasedByte, kCalRecordSize - cut);
            ASSERT_EQ(0, model.WriteFlash(kCalibrationAddress, torn, kCalRecordSize));
            const int result = Run(kFunctionalStationOptions, isMax);
            // A cut within the last zero word leaves every constant whole and
            // no word all ones: that record is good.
            if (cut > kCalRecordSize - kCalWordSize) {
                EXPECT_EQ(0, result) << cut;
                continue;
            }
            EXPECT_EQ(1, result) << cut;
            EXPECT_EQ(kStatusFatal, context.EL) << cut;
            const int word = (cut + kCalWordSize - 1) / kCalWordSize;
            char expected[64];
            Format64(expected, "Calibration Incomplete: word %i erased", word);
            EXPECT_STREQ(expected, context.Msg) << cut;
        }
    }
}

TEST_F(CheckCalibrationTest, TheBenchsGoodUnitsPass) {
    for (bool isMax : {false, true}) {
        model.With([&](sim::K5Parts& parts) {
            parts.identity.SetEdition(isMax, false);
            parts.calibration.StoreExactCalibration();
        });
        EXPECT_EQ(0, Run(kFunctionalStationOptions, isMax)) << isMax;
        EXPECT_STREQ("Calibration Good", context.Msg);
        EXPECT_EQ(kStatusPassed, context.EL);
    }
}

TEST_F(CheckCalibrationTest, BlankRecordIsNotJudged) {
    // Erased flash: every byte 0xFF (a not-a-number pattern in every word).
    EXPECT_EQ(0, Run(kFunctionalStationOptions, true));
    EXPECT_STREQ("Calibration Blank", context.Msg);
    EXPECT_EQ(kStatusError, context.EL);
    EXPECT_EQ(0, Run(kCalibrationStationOptions, true));
    EXPECT_STREQ("Calibration Blank", context.Msg);
    EXPECT_EQ(kStatusPassed, context.EL);
    // Only the first byte decides.
    StoreRecord({}, true);
    const uint8_t erased = kErasedByte;
    ASSERT_EQ(0, model.WriteFlash(kCalibrationAddress, &erased, 1));
    EXPECT_EQ(0, Run(kFunctionalStationOptions, true));
    EXPECT_STREQ("Calibration Blank", context.Msg);
}

TEST_F(CheckCalibrationTest, FailedFlashReadIsACommunicationFailure) {
    struct Case {
        const char* what;
        sim::K5Faults faults;
        const char* msg;
    };
    sim::K5Faults noReply;
    noReply.noReplyAt = 2;  // the first chunk read after the setup
    sim::K5Faults busy;
    busy.busyEveryWindowRead = true;
    const Case cases[] = {
        {"no reply", noReply, "Comm Error: (1231)"},
        {"flash stays busy", busy, "Comm Error: (2358)"},
    };
    for (const Case& c : cases) {
        StoreRecord({{kCalDac0Offset, 250.0f}}, false);
        model.SetFaults(c.faults);
        for (uint32_t options : {kFunctionalStationOptions, kCalibrationStationOptions}) {
            EXPECT_EQ(1, Run(options, false)) << c.what;
            EXPECT_STREQ(c.msg, context.Msg) << c.what;
            EXPECT_EQ(kStatusFatal, context.EL) << c.what;
            model.SetFaults(c.faults);
        }
        model.SetFaults(sim::K5Faults{});
    }
}

}  // namespace
}  // namespace qdt
