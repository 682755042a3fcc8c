// The simulated K5's own converter and the calibration its firmware applies:
// raw results from the unit's transfer with noise of the setup's peak-to-peak,
// volts through the constants taken up from flash at start, DAC volts through
// the DAC constants, and what the bench meter sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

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

constexpr int kSource = kInputChainPlus;
constexpr int kReadings = kNoisePatternLength;

double NominalVoltsPerCount(int rangeCode) {
    return kAdcVoltsPerCount / std::pow(10.0, rangeCode);
}

// The constants that calibrate one range of a converter exactly.
K5AppliedConstants ExactConstants(const K5ConverterTransfer& t, int rangeCode) {
    const double vpc = NominalVoltsPerCount(rangeCode);
    const double nSlope = -vpc / t.negativeGain;
    return K5AppliedConstants{vpc / t.positiveGain, nSlope, t.centerCounts,
                              t.centerCounts * nSlope};
}

class K5CalibrationModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle));
    }
    void TearDown() override { QDM_Close(handle); }

    // The chain source at level, straight or through the jig's divider, read on
    // input 8 against input 9 with the range and first setting.
    void Chain(float level, bool direct, int rangeCode, int first) {
        ASSERT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, level));
        ASSERT_EQ(0, qdt::WriteRegister2005(handle, direct ? 1 : 0));
        ASSERT_EQ(0, qdt::ConfigureAnalogInput(handle, kSource,
                                               {rangeCode, first, kInputChainMinus, 100}));
    }
    // kReadings raw results of the source input: their mean and peak-to-peak.
    void ReadRaw(double* mean, uint32_t* spread) {
        double sum = 0.0;
        uint32_t lo = UINT32_MAX;
        uint32_t hi = 0;
        for (int i = 0; i < kReadings; ++i) {
            double value = 0.0;
            ASSERT_EQ(0,
                      QDM_eReadAddress(handle, kAnalogRawBase + 2 * kSource, QDM_UINT32, &value));
            const uint32_t raw = static_cast<uint32_t>(value);
            sum += raw;
            lo = raw < lo ? raw : lo;
            hi = raw > hi ? raw : hi;
        }
        *mean = sum / kReadings;
        *spread = hi - lo;
    }
    double ReadVoltsMean() {
        double sum = 0.0;
        for (int i = 0; i < kReadings; ++i) {
            qdt::FeedbackFrame frame;
            qdt::InitReadFrame(&frame, kAnalogVoltsBase + 2 * kSource, 2, qdt::kFrameF32);
            EXPECT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
            sum += frame.asF32[0];
        }
        return sum / kReadings;
    }
    // Writes a record holding these constants for one range of one converter
    // (the other words zero) and restarts the unit so that it takes it up.
    void StoreRangeAndRestart(int converter, int rangeCode, const K5AppliedConstants& c) {
        uint8_t record[kCalibrationWordCount * kCalibrationWordBytes] = {};
        const int first =
            (converter == kConverterHS ? kCalibrationHSFirstWord : kCalibrationHRFirstWord) +
            kCalibrationWordsPerRange * rangeCode;
        const double words[] = {c.pSlope, c.nSlope, c.center, c.offset};
        for (int i = 0; i < kCalibrationWordsPerRange; ++i) {
            qdt::PutF32BE(record + kCalibrationWordBytes * (first + i),
                          static_cast<float>(words[i]));
        }
        ASSERT_EQ(0, model.WriteFlash(kCalibrationRecordAddress, record, sizeof record));
        Restart();
    }
    void Restart() {
        model.Restart(0);
        env.Advance(1);
        // The first request after the downtime finds the unit up again.
        ASSERT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, 0.0f));
    }

    qdt::FakeEnv env;
    K5Model model{&env};
    ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(K5CalibrationModelTest, RawResultsFollowTheUnitsConverterWithTheSetupsNoise) {
    struct Case {
        const char* what;
        bool isMax;
        float level;
        bool direct;
        int rangeCode;
        int first;
        int converter;     // the converter expected to convert
        int noiseSetting;  // the first setting whose noise applies
    };
    const Case cases[] = {
        {"10 V range, positive, HS", true, 7.5f, true, 0, 8, kConverterHS, 8},
        {"1 V range, negative, HS", true, -0.75f, true, 1, 1, kConverterHS, 1},
        {"0.01 V range through the divider, HR", true, 0.165f, false, 3, 12, kConverterHR, 12},
        {"first setting 12 without the Max edition: HS", false, 0.5f, true, 1, 12, kConverterHS, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.With([&](K5Parts& parts) { parts.identity.SetEdition(c.isMax, false); });
        Chain(c.level, c.direct, c.rangeCode, c.first);
        const K5ConverterTransfer t = model.With([&](K5Parts& parts) {
            return parts.calibration.ConverterTransfer(c.converter, c.rangeCode);
        });
        const double volts =
            model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); });
        EXPECT_DOUBLE_EQ(c.level * kDefaultChainSourceGain / (c.direct ? 1.0 : kJigChainDivider),
                         volts);
        const double gain = volts >= 0 ? t.positiveGain : t.negativeGain;
        const double counts = t.centerCounts + volts * gain / NominalVoltsPerCount(c.rangeCode);
        double mean = 0.0;
        uint32_t spread = 0;
        ReadRaw(&mean, &spread);
        // Sixteen in a row average out the noise and span its peak-to-peak.
        EXPECT_DOUBLE_EQ(std::round(counts * kAdcRawPerCount), mean);
        const double peakToPeak = kDefaultNoiseCounts[c.rangeCode] *
                                  kResolutionNoiseFactor[c.noiseSetting] * kAdcRawPerCount;
        EXPECT_EQ(2 * std::lround(peakToPeak / 2), spread);
    }
}

TEST_F(K5CalibrationModelTest, NoiseSettersAndTheNoiseFault) {
    Chain(0.0f, true, 0, 1);
    model.With([&](K5Parts& parts) { parts.calibration.SetAnalogNoise(0, 1, 12.0); });
    double mean = 0.0;
    uint32_t spread = 0;
    ReadRaw(&mean, &spread);
    EXPECT_EQ(12u * 256u, spread);
    model.With([&](K5Parts& parts) { parts.calibration.SetAnalogNoiseScale(3.0); });
    ReadRaw(&mean, &spread);
    EXPECT_EQ(36u * 256u, spread);
    // Looking at the input does not convert it: the same reading twice.
    EXPECT_EQ(model.With([&](K5Parts& parts) { return parts.calibration.ObservedRaw(kSource); }),
              model.With([&](K5Parts& parts) { return parts.calibration.ObservedRaw(kSource); }));
}

TEST_F(K5CalibrationModelTest, VoltsComeFromTheRecordTakenUpAtStart) {
    const int range = 1;
    const K5ConverterTransfer t = model.With(
        [&](K5Parts& parts) { return parts.calibration.ConverterTransfer(kConverterHS, range); });
    Chain(0.75f, true, range, 8);
    const double level = model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); });
    // A fresh unit converts with the nominal constants: off by its own gain.
    EXPECT_GT(std::fabs(ReadVoltsMean() - level), 2e-4);

    K5AppliedConstants exact = ExactConstants(t, range);
    StoreRangeAndRestart(kConverterHS, range, exact);
    Chain(0.75f, true, range, 8);
    EXPECT_NEAR(level, ReadVoltsMean(), 1e-6);
    Chain(-0.75f, true, range, 8);
    EXPECT_NEAR(-level, ReadVoltsMean(), 1e-6);

    // Every word counts: a wrong offset moves only the negative side.
    K5AppliedConstants wrong = exact;
    wrong.offset *= 1.01;
    StoreRangeAndRestart(kConverterHS, range, wrong);
    Chain(0.75f, true, range, 8);
    EXPECT_NEAR(level, ReadVoltsMean(), 1e-6);
    Chain(-0.75f, true, range, 8);
    EXPECT_GT(std::fabs(ReadVoltsMean() + level), 1e-3);

    // Without a restart a new record changes nothing.
    uint8_t erased[kCalibrationWordCount * kCalibrationWordBytes];
    std::memset(erased, kCalibrationErasedByte, sizeof erased);
    ASSERT_EQ(0, model.WriteFlash(kCalibrationRecordAddress, erased, sizeof erased));
    EXPECT_DOUBLE_EQ(static_cast<float>(wrong.offset),
                     model
                         .With([&](K5Parts& parts) {
                             return parts.calibration.AppliedConstants(kConverterHS, range);
                         })
                         .offset);
    Restart();
    EXPECT_NEAR(-kAdcCenterCounts * NominalVoltsPerCount(range),
                model
                    .With([&](K5Parts& parts) {
                        return parts.calibration.AppliedConstants(kConverterHS, range);
                    })
                    .offset,
                1e-12);
}

TEST_F(K5CalibrationModelTest, TheWordScaleFaultMovesOneTakenUpConstant) {
    const int range = 1;
    const K5AppliedConstants exact = ExactConstants(model.With([&](K5Parts& parts) {
        return parts.calibration.ConverterTransfer(kConverterHS, range);
    }),
                                                    range);
    StoreRangeAndRestart(kConverterHS, range, exact);
    const int pSlopeWord = kCalibrationHSFirstWord + kCalibrationWordsPerRange * range;
    model.With([&](K5Parts& parts) { parts.calibration.SetWordScale(pSlopeWord, 1.00076); });
    const K5AppliedConstants taken = model.With(
        [&](K5Parts& parts) { return parts.calibration.AppliedConstants(kConverterHS, range); });
    EXPECT_DOUBLE_EQ(static_cast<double>(static_cast<float>(exact.pSlope)) * 1.00076, taken.pSlope);
    EXPECT_DOUBLE_EQ(static_cast<float>(exact.nSlope), taken.nSlope);
    // It stays through a restart.
    Restart();
    EXPECT_DOUBLE_EQ(taken.pSlope, model
                                       .With([&](K5Parts& parts) {
                                           return parts.calibration.AppliedConstants(kConverterHS,
                                                                                     range);
                                       })
                                       .pSlope);
}

TEST_F(K5CalibrationModelTest, HighResolutionSetupsUseTheHRConstantsOnAMaxUnitOnly) {
    const int range = 0;
    StoreRangeAndRestart(kConverterHR, range,
                         ExactConstants(model.With([&](K5Parts& parts) {
                             return parts.calibration.ConverterTransfer(kConverterHR, range);
                         }),
                                        range));
    model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, false); });
    Chain(7.5f, true, range, 12);
    const double level = model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); });
    EXPECT_NEAR(level, ReadVoltsMean(), 1e-5);
    // HS words are zero in this record: the HS setup reads nothing useful.
    Chain(7.5f, true, range, 8);
    EXPECT_NEAR(0.0, ReadVoltsMean(), 1e-9);
    // Without the Max edition setting 12 converts with HS, as setting 8 does.
    model.With([&](K5Parts& parts) { parts.identity.SetEdition(false, false); });
    Chain(7.5f, true, range, 12);
    EXPECT_NEAR(0.0, ReadVoltsMean(), 1e-9);
}

TEST_F(K5CalibrationModelTest, DacVoltsUseTheStoredDacConstants) {
    uint8_t record[kCalibrationWordCount * kCalibrationWordBytes] = {};
    qdt::PutF32BE(record + kCalibrationWordBytes * kCalibrationDacFirstWord, 13000.0f);
    qdt::PutF32BE(record + kCalibrationWordBytes * (kCalibrationDacFirstWord + 1), 200.0f);
    ASSERT_EQ(0, qdt::WriteF32(handle, kDacVoltsBase, 1.0f));
    EXPECT_EQ(13300u, model.With([&](K5Parts& parts) {
        return parts.analog.DacCode(0);
    }));  // blank record: nominal
    ASSERT_EQ(0, model.WriteFlash(kCalibrationRecordAddress, record, sizeof record));
    Restart();
    ASSERT_EQ(0, qdt::WriteF32(handle, kDacVoltsBase, 1.0f));
    EXPECT_EQ(13200u, model.With([&](K5Parts& parts) { return parts.analog.DacCode(0); }));
}

TEST_F(K5CalibrationModelTest, TheMeterSeesTheChain) {
    ASSERT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, 8.0f));
    EXPECT_DOUBLE_EQ(8.0 * kDefaultChainSourceGain,
                     model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); }));
    ASSERT_EQ(0, qdt::WriteRegister2005(handle, 0));
    EXPECT_DOUBLE_EQ(8.0 * kDefaultChainSourceGain / kJigChainDivider,
                     model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); }));
    model.With([&](K5Parts& parts) { parts.analog.SetChainSourceGain(1.0); });
    EXPECT_DOUBLE_EQ(8.0 / kJigChainDivider,
                     model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); }));
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(false); });
    EXPECT_EQ(0.0, model.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); }));
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Sixteen calibrated volts readings of the chain source at level on range 1,
// from a fresh unit with the residuals and its own exact calibration record.
std::vector<float> ResidualReadings(const K5Residuals& residuals, float level) {
    qdt::FakeEnv env;
    K5Model model{&env};
    model.With([&](K5Parts& parts) {
        parts.jig.SetAttached(true);
        parts.calibration.SetResiduals(residuals);
        parts.calibration.StoreExactCalibration();
    });
    model.Restart(0);
    env.Advance(1);
    ModelTransport transport{&model};
    int32_t handle = 0;
    EXPECT_EQ(0, qdm::OpenTransport(&transport, &handle));
    EXPECT_EQ(0, qdt::WriteF32(handle, kChainSourceRegister, level));
    EXPECT_EQ(0, qdt::WriteRegister2005(handle, 1));
    EXPECT_EQ(0, qdt::ConfigureAnalogInput(handle, kInputChainPlus, {1, 1, kInputChainMinus, 100}));
    std::vector<float> volts;
    for (int i = 0; i < kNoisePatternLength; ++i) {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, kAnalogVoltsBase + 2 * kInputChainPlus, 2, qdt::kFrameF32);
        EXPECT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
        volts.push_back(frame.asF32[0]);
    }
    QDM_Close(handle);
    return volts;
}

double Mean(const std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) sum += v;
    return sum / values.size();
}

TEST(K5ResidualsTest, ACalibratedUnitIsCloseButNotExactAndRepeatsWithItsSeed) {
    const float level = 0.25f;  // a quarter of range 1: the bow is near its largest
    const double truth = level * kDefaultChainSourceGain;
    const double count = kAdcVoltsPerCount / 10.0;  // one count on range 1

    // Without residuals the exact record gives the level back.
    EXPECT_NEAR(truth, Mean(ResidualReadings(kNoResiduals, level)), 1e-6);

    const std::vector<float> first = ResidualReadings(kTypicalResiduals, level);
    const double error = std::fabs(Mean(first) - truth);
    EXPECT_GT(error, 0.1 * count);
    EXPECT_LT(error, 3.0 * count);
    // The same seed gives the same readings; another seed other ones.
    EXPECT_EQ(first, ResidualReadings(kTypicalResiduals, level));
    K5Residuals other = kTypicalResiduals;
    other.seed = 2;
    EXPECT_NE(first, ResidualReadings(other, level));
}

}  // namespace
}  // namespace sim
