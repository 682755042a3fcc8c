// The simulated K6 through the device library, in-process.
#include "sim/k6_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/model_transport.h"

namespace sim {
namespace {

// The same raw-result names as the model's own table, in input order. It is used for reading all
// eight inputs in one QDM_eReadNames call.
const char* kRawNames[kK6Inputs] = {
    "AIN0_BINARY",         "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE", "AIN3_BINARY_CAPTURE",
    "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE", "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE",
};

class K6ModelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    qdt::FakeEnv env;
    K6Model model;
    // Declared after model so it binds to a model that already exists; SetUp then opens the handle
    // on this transport.
    ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(K6ModelTest, ServesTheNamedRegisters) {
    double id = 0;
    EXPECT_EQ(0, QDM_eReadName(handle, "PRODUCT_ID", &id));
    EXPECT_EQ(kK6DefaultProductId, id);
    EXPECT_EQ(0, QDM_eWriteName(handle, "STREAM_ENABLE", 0));
    EXPECT_EQ(0, QDM_eWriteName(handle, "AIN0_RESOLUTION_INDEX", 16));
    uint16_t resolution = 0;
    // Reads the resolution back at its table address as a 16-bit register, which shows AddNamed
    // gave it a single word.
    ASSERT_EQ(0, model.GetU16(41600, &resolution));
    EXPECT_EQ(16, resolution);
    EXPECT_EQ(0, QDM_eWriteAddress(handle, kK6Register43712, QDM_FLOAT32, 100.0));
    float value = 0;
    ASSERT_EQ(0, model.GetF32(kK6Register43712, &value));
    EXPECT_EQ(100.0f, value);

    // Ranges per input; a value that is not a range index counts as range 0.
    EXPECT_EQ(0, QDM_eWriteName(handle, "AIN3_RANGE", 7));
    EXPECT_EQ(7, model.InputRange(3));
    // An input whose range was never written reads range 0.
    EXPECT_EQ(0, model.InputRange(2));
    EXPECT_EQ(0, QDM_eWriteName(handle, "AIN3_RANGE", 11));
    EXPECT_EQ(0, model.InputRange(3));
    // A fractional value is not a range index, so it is taken as range 0.
    EXPECT_EQ(0, QDM_eWriteName(handle, "AIN3_RANGE", 2.5));
    EXPECT_EQ(0, model.InputRange(3));

    // Registers the K6 does not have.
    EXPECT_EQ(1302, QDM_eReadAddress(handle, 2005, QDM_UINT16, &id));
    EXPECT_EQ(1302, QDM_eWriteName(handle, "PRODUCT_ID", 5));
}

TEST_F(K6ModelTest, DacDrivesTheInputsAndTheMeter) {
    // Binary codes go out as they are (clamped to 16 bits).
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0_BINARY", 50000));
    EXPECT_EQ(50000u, model.DacCode());
    // The meter level uses the unit's own DAC transfer, not the nominal one.
    EXPECT_DOUBLE_EQ((50000 - model.DacOffsetCodes()) / model.DacCodesPerVolt(),
                     model.MeterInputVolts());
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0_BINARY", 70000));
    // 70000 does not fit in 16 bits and clamps to 0xFFFF.
    EXPECT_EQ(kK6DacMaxCode, model.DacCode());

    // Volts through the nominal transfer: close to the level, off by the unit's own error.
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0", 2.5));
    // 2.5 * 3276.8 + 32768 = 40960 through the nominal transfer.
    EXPECT_EQ(40960u, model.DacCode());
    // The unit's spread is at most 40 offset codes (about 0.012 V) plus 0.2% of the slope (about
    // 0.005 V at 2.5 V), which is well within 0.05.
    EXPECT_NEAR(2.5, model.MeterInputVolts(), 0.05);
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0", 15.6));
    // 15.6 V is about 83886 codes and clamps high; -15.6 V goes negative and clamps to 0.
    EXPECT_EQ(kK6DacMaxCode, model.DacCode());
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0", -15.6));
    EXPECT_EQ(0u, model.DacCode());

    // Every input reads the DAC's level through its own transfer on its range.
    ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0", 0.02));
    for (int range : {0, 6, 10}) {
        SCOPED_TRACE(range);
        for (int n = 0; n < kK6Inputs; ++n) {
            ASSERT_EQ(
                0, QDM_eWriteName(handle, ("AIN" + std::to_string(n) + "_RANGE").c_str(), range));
        }
        double raw[kK6Inputs] = {};
        int32_t errorAddress = -1;
        ASSERT_EQ(0, QDM_eReadNames(handle, kK6Inputs, kRawNames, raw, &errorAddress));
        const double volts = model.MeterInputVolts();
        for (int n = 0; n < kK6Inputs; ++n) {
            const double reading =
                (volts - model.InputOffset(n, range)) / model.InputSlope(n, range);
            // The raw value was rounded to a whole count, so it can be off by at most half a
            // count, which is 0.5/256 of a reading.
            EXPECT_NEAR(reading, raw[n] / kK6RawPerReading, 0.5 / kK6RawPerReading) << n;
            EXPECT_EQ(model.InputRaw(n), raw[n]);
        }
    }
}

TEST_F(K6ModelTest, EachUnitHasItsOwnTransfers) {
    // Unit 1 is the fixture's default, so same must match model exactly and other must not.
    K6Model same(1);
    K6Model other(2);
    int differing = 0;
    for (int n = 0; n < kK6Inputs; ++n) {
        for (int r = 0; r < kK6Ranges; ++r) {
            const double fullScale = kK6RangeFullScale[r];
            const double nominalSlope = 2 * fullScale / kK6ReadingSpan;
            const double slope = model.InputSlope(n, r);
            EXPECT_NE(nominalSlope, slope);
            // The tolerances match the spreads in the model: 0.3% of the slope and 0.2% of the
            // full scale for the offset.
            EXPECT_NEAR(nominalSlope, slope, nominalSlope * 0.003);
            EXPECT_NEAR(-fullScale, model.InputOffset(n, r), fullScale * 0.002);
            EXPECT_EQ(slope, same.InputSlope(n, r));
            EXPECT_EQ(model.InputOffset(n, r), same.InputOffset(n, r));
            if (slope != other.InputSlope(n, r)) ++differing;
        }
    }
    // All 88 input/range pairs differ between units 1 and 2.
    EXPECT_EQ(kK6Inputs * kK6Ranges, differing);
    EXPECT_NEAR(kK6DacNominalCodesPerVolt, model.DacCodesPerVolt(), 0.002 * 3276.8);
    EXPECT_NE(model.DacCodesPerVolt(), other.DacCodesPerVolt());

    // The setter replaces the drawn transfer for that one pair.
    model.SetInputTransfer(2, 4, 1e-4, -3.0);
    EXPECT_EQ(1e-4, model.InputSlope(2, 4));
    EXPECT_EQ(-3.0, model.InputOffset(2, 4));
}

TEST_F(K6ModelTest, InputFaults) {
    model.SetInputStuck(5, true, 0x123456);
    double raw[kK6Inputs] = {};
    int32_t errorAddress = -1;
    // At both -5 V and +5 V, input 5 returns its stuck value while input 4 still follows the
    // level.
    for (double level : {-5.0, 5.0}) {
        ASSERT_EQ(0, QDM_eWriteName(handle, "DAC0", level));
        ASSERT_EQ(0, QDM_eReadNames(handle, kK6Inputs, kRawNames, raw, &errorAddress));
        EXPECT_EQ(0x123456, raw[5]);
        EXPECT_NE(0x123456, raw[4]);
    }
    model.SetInputStuck(5, false, 0);
    // Unsticking the input puts it back on its transfer at once.
    EXPECT_NE(0x123456u, model.InputRaw(5));

    // The 10th raw read fails: the second call, at its second name.
    K6Faults faults;
    // Each call makes 8 raw reads, so read 10 is the second name in the second call and
    // errorAddress is 1. The third call succeeds, showing the fault fires only once.
    faults.rawReadErrorAt = 10;
    model.SetFaults(faults);
    ASSERT_EQ(0, QDM_eReadNames(handle, kK6Inputs, kRawNames, raw, &errorAddress));
    EXPECT_EQ(1303, QDM_eReadNames(handle, kK6Inputs, kRawNames, raw, &errorAddress));
    EXPECT_EQ(1, errorAddress);
    EXPECT_EQ(0, QDM_eReadNames(handle, kK6Inputs, kRawNames, raw, &errorAddress));
}

TEST_F(K6ModelTest, CalibrationBlockInFlash) {
    // The full image size of 1668 bytes, filled with a pattern that is not the factory image.
    std::vector<uint8_t> data(1668);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, qdt::FlashUpdate(handle, kK6CalibrationKey, kK6CalibrationBlock,
                                  static_cast<int32_t>(data.size()), data.data()));
    std::vector<uint8_t> stored(data.size());
    ASSERT_EQ(0, model.ReadFlash(kK6CalibrationBlock, stored.data(), 1668));
    EXPECT_EQ(data, stored);
    uint8_t chunk[32];
    // A keyed read of the 32 kept bytes at offset 1600 returns what was written.
    ASSERT_EQ(0, qdt::FlashRead(handle, kK6CalibrationKey, kK6CalibrationBlock + 1600, 32, chunk));
    EXPECT_EQ(0, std::memcmp(chunk, data.data() + 1600, 32));

    // Keys and regions: a wrong key, and the K5's calibration page, which a K6 lacks.
    EXPECT_EQ(kDeviceErrorFlashKey,
              qdt::FlashRead(handle, 0x12345678, kK6CalibrationBlock, 32, chunk));
    // This address is outside every K6 region, so the unit reports an address error rather than a
    // key error.
    EXPECT_EQ(kDeviceErrorFlashAddress,
              qdt::FlashRead(handle, kK6CalibrationKey, 0x3C4000, 32, chunk));

    // Changing the block needs an erase, then the program commands.
    data[0] ^= 0xFF;
    K6Faults faults;
    // Fails the first erase, so the update stops before anything is programmed.
    faults.failEraseAt = 1;
    model.SetFaults(faults);
    EXPECT_EQ(kDeviceErrorFlashErase,
              qdt::FlashUpdate(handle, kK6CalibrationKey, kK6CalibrationBlock,
                               static_cast<int32_t>(data.size()), data.data()));
    faults = K6Faults{};
    // The erase now succeeds but every program command fails.
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    EXPECT_EQ(kDeviceErrorFlashWrite,
              qdt::FlashUpdate(handle, kK6CalibrationKey, kK6CalibrationBlock,
                               static_cast<int32_t>(data.size()), data.data()));
    model.SetFaults(K6Faults{});
    // With no faults the same update goes through and the block holds the changed data.
    EXPECT_EQ(0, qdt::FlashUpdate(handle, kK6CalibrationKey, kK6CalibrationBlock,
                                  static_cast<int32_t>(data.size()), data.data()));
    ASSERT_EQ(0, model.ReadFlash(kK6CalibrationBlock, stored.data(), 1668));
    EXPECT_EQ(data, stored);
}

TEST_F(K6ModelTest, PowerCutInTheCalibrationWrite) {
    std::vector<uint8_t> data(1668, 0x11);
    K6Faults faults;
    // Chunk 3 covers bytes 64..95 and only its first 16 bytes land. So 80 bytes hold 0x11, and
    // bytes 80..95 keep the erased 0xFF.
    faults.powerCut.programAt = 3;  // the third 32-byte chunk, half of it
    model.SetFaults(faults);
    EXPECT_NE(0, qdt::FlashUpdate(handle, kK6CalibrationKey, kK6CalibrationBlock,
                                  static_cast<int32_t>(data.size()), data.data()));
    std::vector<uint8_t> stored(96);
    ASSERT_EQ(0, model.ReadFlash(kK6CalibrationBlock, stored.data(), 96));
    EXPECT_EQ(std::vector<uint8_t>(80, 0x11),
              std::vector<uint8_t>(stored.begin(), stored.begin() + 80));
    EXPECT_EQ(std::vector<uint8_t>(16, 0xFF),
              std::vector<uint8_t>(stored.begin() + 80, stored.end()));
    // The unit answers nothing any more.
    uint8_t chunk[32];
    // After the cut, even a keyed read that is otherwise valid fails.
    EXPECT_NE(0, qdt::FlashRead(handle, kK6CalibrationKey, kK6CalibrationBlock, 32, chunk));
}

}  // namespace
}  // namespace sim
