// The simulated K5's hardware models seen through its registers: digital nets
// and write masks, analog conversion, DACs, the jig bus, settings and the clock,
// and what a restart keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "base/byte_order.h"
#include "device/feedback.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace sim {
namespace {

// Each test gets its own fake environment, model and transport. Members are built in declaration
// order, so env exists before the model that takes its address, and the model before the transport
// over it.
class K5HardwareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Exact levels: the converter's own transfer and noise are tested elsewhere.
        model.SetIdealAnalog();
        // A failed open is fatal in SetUp, so the test body never runs with handle still 0.
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle));
    }
    void TearDown() override { QDM_Close(handle); }

    // Reads one 16-bit register in a single-frame feedback transaction. A failed transaction is
    // recorded as a test failure, but the frame's first word is still returned.
    uint16_t ReadU16(int32_t address) {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, address, 1, qdt::kFrameU16);
        EXPECT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
        return frame.asU16[0];
    }
    // A float spans two 16-bit registers, hence the count of 2.
    float ReadF32(int32_t address) {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, address, 2, qdt::kFrameF32);
        EXPECT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
        return frame.asF32[0];
    }
    // Goes through the library's address read rather than a raw frame. A double holds every 32-bit
    // value exactly, so the cast back loses nothing.
    uint32_t ReadU32(int32_t address) {
        double value = 0;
        EXPECT_EQ(0, QDM_eReadAddress(handle, address, QDM_UINT32, &value));
        return static_cast<uint32_t>(value);
    }

    qdt::FakeEnv env;
    K5Model model{&env};
    ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(K5HardwareTest, PortWritesSkipMaskedLinesButALineOfItsOwnDoesNot) {
    const int port = 1;
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioPortMaskBase + port, 0x0F));
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioPortDirectionBase + port, 0xFF));
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioPortStateBase + port, 0x00));
    EXPECT_EQ(0xF0, ReadU16(kDioPortDirectionBase + port));         // lines 0-3 kept as inputs
    EXPECT_EQ(0x0F, ReadU16(kDioPortStateBase + port));             // inputs pulled high
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioLineStateBase + 8, 0));  // port 1 line 0
    EXPECT_EQ(0x0E, ReadU16(kDioPortStateBase + port));
    EXPECT_EQ(0xF1, ReadU16(kDioPortDirectionBase + port));
    // Reads hold only the port's own lines.
    EXPECT_EQ(0x07, ReadU16(kDioPortStateBase + 3));
    // Bits above the port's eight lines are dropped, so 0x1FF is stored as 0xFF.
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioPortMaskBase + port, 0x1FF));
    EXPECT_EQ(0xFF, ReadU16(kDioPortMaskBase + port));
}

TEST_F(K5HardwareTest, NetsResolveDriversFaultsAndGlitches) {
    model.With([&](K5Parts& parts) { parts.dio.ShortLines(0, 1); });
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioLineStateBase + 0, 1));
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioLineStateBase + 1, 0));
    EXPECT_EQ(0, model.With([&](K5Parts& parts) {
        return parts.dio.LineLevel(0);
    }));  // a low driver wins a conflict
    // With both drivers high, the shared net reads high again.
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioLineStateBase + 1, 1));
    EXPECT_EQ(1, model.With([&](K5Parts& parts) { return parts.dio.LineLevel(0); }));
    model.With([&](K5Parts& parts) { parts.dio.SetLineStuck(1, DioStuck::kLow); });
    EXPECT_EQ(0, model.With([&](K5Parts& parts) {
        return parts.dio.LineLevel(0);
    }));  // a stuck line holds its whole net
    model.With([&](K5Parts& parts) {
        parts.dio.ClearFaults();
        parts.dio.InjectLowGlitch(2, 2);
    });
    EXPECT_EQ(0xFB, ReadU16(kDioPortStateBase));
    EXPECT_EQ(0xFB, ReadU16(kDioPortStateBase));
    EXPECT_EQ(0xFF, ReadU16(kDioPortStateBase));
}

TEST_F(K5HardwareTest, JigTiesItsCodeLinesAndPort1Line7ToGround) {
    // Without the jig, every line of port 0 reads high.
    EXPECT_EQ(0xFF, ReadU16(kDioPortStateBase));
    model.With([&](K5Parts& parts) {
        parts.jig.SetAttached(true);
        parts.jig.SetWiredCode(0x0A);
    });
    // 0x0A sets code bits 1 and 3, which read high. The zero code bits 0, 2 and 4 are tied low,
    // giving 1110 1010.
    EXPECT_EQ(0xEA, ReadU16(kDioPortStateBase));  // code lines 0, 2, 4 low; 5-7 high
    EXPECT_EQ(0x7F, ReadU16(kDioPortStateBase + 1));
}

TEST_F(K5HardwareTest, AnalogInputsMeasureAgainstTheirNegativeChannelOnTheirRange) {
    model.With([&](K5Parts& parts) {
        parts.jig.SetAttached(true);
        parts.analog.SetSupply(5.0, 0.2);
    });
    // Input 6 single-ended on the widest range: the supply.
    ASSERT_EQ(0, qdt::ConfigureAnalogInput(handle, kInputSupply, {0, 8, 199, 200}));
    EXPECT_EQ(5.0f, ReadF32(kAnalogVoltsBase + 2 * kInputSupply));
    // The raw value carries 256 per converter count. Dividing by 256, subtracting the center count
    // and multiplying by volts per count gives back the 5 V within 1e-5.
    const uint32_t raw = ReadU32(kAnalogRawBase + 2 * kInputSupply);
    EXPECT_NEAR(5.0, (raw / 256.0 - kAdcCenterCounts) * kAdcVoltsPerCount, 1e-5);
    // Against input 7 on the 0.09 V range: the shunt's 20 mV.
    ASSERT_EQ(0, qdt::ConfigureAnalogInput(handle, kInputSupply, {2, 8, 7, 200}));
    EXPECT_NEAR(0.02, ReadF32(kAnalogVoltsBase + 2 * kInputSupply), 1e-6);
    // Single-ended on the 0.009 V range: clamped at the range's ends.
    ASSERT_EQ(0, qdt::ConfigureAnalogInput(handle, kInputSupply, {3, 8, 199, 200}));
    // 5 V is far beyond this range, so the raw value pins at the top (0xFFFF00 in the same
    // times-256 scale). The volts read the top count's value divided by 1000 for this range.
    EXPECT_EQ(0xFFFF00u, ReadU32(kAnalogRawBase + 2 * kInputSupply));
    EXPECT_FLOAT_EQ((kAdcFullScaleCounts - kAdcCenterCounts) * kAdcVoltsPerCount / 1000,
                    ReadF32(kAnalogVoltsBase + 2 * kInputSupply));
    model.With([&](K5Parts& parts) { parts.analog.SetRails(12.0, -12.0); });
    // The negative rail on the narrow range pins at the bottom: raw 0.
    ASSERT_EQ(0, qdt::ConfigureAnalogInput(handle, kInputRailMinus, {3, 8, 199, 200}));
    EXPECT_EQ(0u, ReadU32(kAnalogRawBase + 2 * kInputRailMinus));
    // Without the jig nothing is connected; the internal sensor still reads.
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(false); });
    // Once detached, the rail input reads exactly 0 V even though the rails are still set.
    EXPECT_EQ(0.0f, ReadF32(kAnalogVoltsBase + 2 * kInputRailMinus));
    model.With([&](K5Parts& parts) { parts.analog.SetTemperatures(301.5, 298.0); });
    // Only the first of the two temperatures shows in this register.
    EXPECT_FLOAT_EQ(301.5f, ReadF32(kInternalTemperatureRegister));
}

TEST_F(K5HardwareTest, ChainSourceFollowsLine5ThroughTheJigDivider) {
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
    // The register holds a float, so the expected values use 1.1f promoted to double rather than
    // the double 1.1.
    ASSERT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, 1.1f));
    EXPECT_DOUBLE_EQ(1.1f, model.With([&](K5Parts& parts) {
        return parts.analog.ChainVolts();
    }));  // line 5 released: pulled high
    // This write undoes the released state above, and the source is then scaled down by the jig
    // divider.
    ASSERT_EQ(0, qdt::WriteRegister2005(handle, 0));
    EXPECT_DOUBLE_EQ(1.1f / kJigChainDivider,
                     model.With([&](K5Parts& parts) { return parts.analog.ChainVolts(); }));
    // A dead source reads 0 V whatever was written.
    model.With([&](K5Parts& parts) { parts.analog.SetChainSourceDead(true); });
    EXPECT_EQ(0.0, model.With([&](K5Parts& parts) { return parts.analog.ChainVolts(); }));
}

TEST_F(K5HardwareTest, DacVoltsBecomeCodesThroughTheNominalTransfer) {
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
    // Two points of the transfer appear in this test: 2.0 V gives code 26500, and code 13300 reads
    // back as 1.0 V. So one volt more is 13200 codes more.
    ASSERT_EQ(0, qdt::WriteF32(handle, kDacVoltsBase, 2.0f));
    EXPECT_EQ(26500u, model.With([&](K5Parts& parts) { return parts.analog.DacCode(0); }));
    // DAC 1's volts register sits two registers on, one float per DAC. 9 V is beyond the top and
    // clamps to kDacMaxCode, while -1 V is below the bottom and clamps to 0.
    ASSERT_EQ(0, qdt::WriteF32(handle, kDacVoltsBase + 2, 9.0f));
    EXPECT_EQ(kDacMaxCode, model.With([&](K5Parts& parts) { return parts.analog.DacCode(1); }));
    ASSERT_EQ(0, qdt::WriteF32(handle, kDacVoltsBase + 2, -1.0f));
    EXPECT_EQ(0u, model.With([&](K5Parts& parts) { return parts.analog.DacCode(1); }));
    // Codes clamp too: 70000 becomes kDacMaxCode rather than wrapping.
    ASSERT_EQ(0, qdt::WriteU32(handle, kDacCodeBase, 70000));
    EXPECT_EQ(kDacMaxCode, model.With([&](K5Parts& parts) { return parts.analog.DacCode(0); }));
    ASSERT_EQ(0, qdt::WriteU32(handle, kDacCodeBase, 13300));
    // The code is checked through the calibration part's observed volts on the DAC 0 input, not
    // read back from a register.
    EXPECT_EQ(1.0f, model.With([&](K5Parts& parts) {
        return parts.calibration.ObservedVolts(kInputDac0);
    }));
}

TEST_F(K5HardwareTest, JigMemoryAnswersOnlyTheRightTransfer) {
    // Eleven settings words. As the later edits show, index 4 holds the bus address (80) and index
    // 9 the number of bytes to receive (32).
    uint16_t settings[kJigBusSettingsCount] = {7, 6, 65535, 0, 80, 0, 0, 0, 1, 32, 0};
    // Writes the settings and reads the data registers in one two-frame transaction, so the
    // settings apply to the read that follows. An ASSERT failure here returns only from the
    // lambda, not from the test.
    auto fetch = [&](uint8_t* block) {
        qdt::FeedbackFrame frames[2];
        qdt::InitWriteFrame(&frames[0], kJigBusSettingsRegister, kJigBusSettingsCount,
                            qdt::kFrameU16, 0);
        for (int i = 0; i < kJigBusSettingsCount; ++i) frames[0].asU16[i] = settings[i];
        qdt::InitReadFrame(&frames[1], kJigBusDataRegister, kJigBusDataRegisterCount,
                           qdt::kFrameBytes);
        ASSERT_EQ(0, qdt::FeedbackTransaction(handle, 2, frames));
        // Each fetch overwrites the whole block, so no byte survives from an earlier fetch.
        std::memcpy(block, frames[1].data, kJigBlockBytes);
    };
    uint8_t block[kJigBlockBytes];
    fetch(block);
    EXPECT_EQ(0xFF, block[1]);  // no jig: idle bus
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
    fetch(block);
    // With the jig attached and the default code, byte 1 holds the code, byte 3 the jig type, and
    // bytes 24-27 the default supply shunt as a big-endian float.
    EXPECT_EQ(kDefaultJigCode, block[1]);
    EXPECT_EQ(0x00, block[2]);
    EXPECT_EQ(kJigTypeK5, block[3]);
    EXPECT_EQ(static_cast<float>(kDefaultSupplyShunt), qdt::GetF32BE(block + 24));
    settings[9] = 4;  // only four bytes received
    fetch(block);
    // A four-byte transfer still delivers its own bytes, and bytes past the fourth read as the
    // idle 0xFF.
    EXPECT_EQ(kDefaultJigCode, block[1]);
    EXPECT_EQ(0xFF, block[4]);
    settings[9] = 32;
    settings[4] = 81;  // nobody at that bus address
    // An unanswered address yields the idle bus value, the same as with no jig.
    fetch(block);
    EXPECT_EQ(0xFF, block[1]);
}

TEST_F(K5HardwareTest, SettingsClockAndSdCard) {
    // Factory settings come back only with the confirmation key.
    model.With([&](K5Parts& parts) { parts.settings.SetStartupSettingsFactory(false); });
    // A key one off the confirmation key leaves the custom start-up settings in place.
    ASSERT_EQ(0, qdt::WriteU32(handle, kFactorySettingsRegister, kFactoryDefaultsKey + 1));
    EXPECT_EQ(kStartupSettingsCustom, ReadU32(kStartupSettingsRegister));
    ASSERT_EQ(0, qdt::WriteU32(handle, kFactorySettingsRegister, kFactoryDefaultsKey));
    EXPECT_EQ(kStartupSettingsFactory, ReadU32(kStartupSettingsRegister));

    // No clock and no card slot without the Max edition.
    model.With([&](K5Parts& parts) { parts.identity.SetSdCardInserted(true); });
    // Without the Max edition, the clock reads 0 and a clock write is still accepted. The SD flag
    // also stays clear even though a card is inserted.
    EXPECT_EQ(0u, ReadU32(kClockRegister));
    ASSERT_EQ(0, qdt::WriteU32(handle, kClockSetRegister, 1234));
    EXPECT_EQ(0u, ReadU32(kHardwareIdFlagsRegister) & kHardwareIdSdCardFlag);

    model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, false); });
    // Making the unit a Max edition, with the card already inserted, makes the flag register show
    // both bits.
    EXPECT_EQ(kHardwareIdSdCardFlag | kHardwareIdMaxFlag, ReadU32(kHardwareIdFlagsRegister));
    const uint32_t now = static_cast<uint32_t>(env.WallSeconds());
    EXPECT_EQ(now, ReadU32(kClockRegister));
    // 100 ppm fast: 10 s ahead after 100000 s.
    model.With([&](K5Parts& parts) { parts.settings.SetClockDrift(100.0); });
    // Advance takes milliseconds. Over 100000 s, 100 ppm adds 100000 × 100 / 1e6 = 10 s.
    env.Advance(100000 * 1000LL);
    EXPECT_EQ(now + 100000 + 10, ReadU32(kClockRegister));
    // Setting it starts the drift again from the new value.
    ASSERT_EQ(0, qdt::WriteU32(handle, kClockSetRegister, now));
    env.Advance(1000);
    // Over 1 s the drift adds only 100 µs, which the whole-second clock does not show.
    EXPECT_EQ(now + 1, ReadU32(kClockRegister));
}

TEST_F(K5HardwareTest, ARestartKeepsStoredStateAndResetsTheOutputs) {
    model.With([&](K5Parts& parts) {
        parts.jig.SetAttached(true);
        parts.settings.SetDeviceName("Kept");
        parts.dio.SetLineStuck(3, DioStuck::kLow);
    });
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioPortMaskBase, 0x80));
    ASSERT_EQ(0, qdt::WriteU16(handle, kDioLineStateBase + 9, 0));
    ASSERT_EQ(0, qdt::WriteU32(handle, kDacCodeBase, 30000));
    ASSERT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, 2.0f));
    model.Restart(0);
    // The fake clock moves on 1 ms after the zero-downtime restart before the station reads again.
    env.Advance(1);
    // Outputs and configuration reset: the mask clears, port 1's direction returns to all inputs,
    // DAC 0 goes back to kDacNominalOffsetCodes, and the chain source goes to 0 V.
    EXPECT_EQ(0u, ReadU16(kDioPortMaskBase));
    EXPECT_EQ(0u, ReadU16(kDioPortDirectionBase + 1));
    EXPECT_EQ(static_cast<uint32_t>(kDacNominalOffsetCodes),
              model.With([&](K5Parts& parts) { return parts.analog.DacCode(0); }));
    EXPECT_EQ(0.0, model.With([&](K5Parts& parts) { return parts.analog.ChainVolts(); }));
    EXPECT_EQ(0, model.With([&](K5Parts& parts) {
        return parts.dio.LineLevel(3);
    }));  // faults are physical and stay
    // The name set before the restart is still stored.
    uint8_t name[kDeviceNameBytes];
    model.With([&](K5Parts& parts) { parts.settings.DeviceNameBytes(name); });
    EXPECT_STREQ("Kept", reinterpret_cast<const char*>(name));
}

}  // namespace
}  // namespace sim
