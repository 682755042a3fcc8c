// Calibrate against the simulated K5 on its jig and the simulated meter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "calibration/cal_constants.h"
#include "calibration/calibration.h"
#include "calibration/calibration_test_util.h"
#include "calibration/test_functions.h"
#include "dravlekm/QDM.h"

namespace qdt {
namespace {

// The eight meter samples per point arrive as two reads of four, one before and one after the
// converter reads.
constexpr int kReadingsPerRead = 4;  // meter samples 8, two reads of four
constexpr int kReadsPerRange = 4;    // two points, two reads each

// The first meter reading of range r's first read.
constexpr int FirstReadingOfRange(int r) {
    // Example: range 2 starts at reading 2 * 4 * 4 = 32, and FirstReadingOfRange(4) - 1 = 63 is
    // range 3's last reading.
    return r * kReadsPerRange * kReadingsPerRead;
}

class CalibrateTest : public testing_util::CalibrationBenchTest {
  protected:
    // Resetting EL first means a status left from an earlier run cannot pass as this run's.
    int Run() {
        context.EL = kStatusRunning;
        return TestCalibrate(&context);
    }
    // At meter reading k (a READ? arriving) the device fails its nth request from then.
    void DeviceFailsAt(int reading, int32_t request) {
        // The hook returns 0.0 at every reading; it only changes the device's faults when reading
        // `reading` arrives.
        MeterAdds([this, reading, request](int k) {
            if (k == reading) {
                sim::K5Faults faults;
                faults.noReplyAt = request;
                model.SetFaults(faults);
            }
            return 0.0;
        });
    }
    bool RecordBlank() {
        uint8_t record[kCalRecordSize];
        ReadRecord(record);
        // Only the first byte is compared with the erased value.
        return record[0] == kErasedByte;
    }
};

double VoltsPerCount(int r) {
    // Each range index divides volts per count by ten: range 2 uses kAdcVoltsPerCount / 100.
    return sim::kAdcVoltsPerCount / std::pow(10.0, r);
}

void ExpectRangeCalibrated(const float* results, const sim::K5ConverterTransfer& t, int r) {
    const double vpc = VoltsPerCount(r);
    // results holds, in order, the positive slope, the negative slope, the center and the offset
    // of one range.
    EXPECT_NEAR(vpc / t.positiveGain, results[0], vpc * 1e-6);
    EXPECT_NEAR(-vpc / t.negativeGain, results[1], vpc * 1e-6);
    EXPECT_NEAR(t.centerCounts, results[2], 0.01);
    // The offset tolerance scales the relative 1e-6 by 33523 counts.
    EXPECT_NEAR(t.centerCounts * results[1], results[3], 33523 * vpc * 1e-6);
}

TEST_F(CalibrateTest, GoodUnitsGetTheirOwnConstantsWritten) {
    // Both editions run on one fixture, each run overwriting the record.
    for (bool isMax : {true, false}) {
        SCOPED_TRACE(isMax ? "Max" : "not Max");
        Edition(isMax);
        EXPECT_EQ(0, Run());
        EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
        EXPECT_STREQ("Cal Constants Written", context.Msg);
        EXPECT_STREQ("Cal Constants Written", context.record.calResultText);
        EXPECT_STREQ("QDSIM,HP34401A,0,1-1-1\n", context.record.meterName);
        EXPECT_STREQ("\"QDSIM CAL 0001\"\n", context.record.meterSerial);

        for (int r = 0; r < kCalRangeCount; ++r) {
            SCOPED_TRACE(r);
            ExpectRangeCalibrated(context.record.calResults + kCalHSFirst + kCalPerRange * r,
                                  model.With([&](sim::K5Parts& parts) {
                                      return parts.calibration.ConverterTransfer(sim::kConverterHS,
                                                                                 r);
                                  }),
                                  r);
            const float* hr = context.record.calResults + kCalHRFirst + kCalPerRange * r;
            if (isMax) {
                ExpectRangeCalibrated(hr, model.With([&](sim::K5Parts& parts) {
                    return parts.calibration.ConverterTransfer(sim::kConverterHR, r);
                }),
                                      r);
            } else {
                // In memory the HR constants of a unit without HR are NaN; the record holds zero
                // words for them.
                for (int k = 0; k < kCalPerRange; ++k) EXPECT_TRUE(std::isnan(hr[k]));
            }
        }
        // The unit's DACs (slope in codes per volt, offset in codes) and sources.
        EXPECT_NEAR(13194.5, context.record.calResults[kCalDac0Slope], 0.05);
        // The expected values are the simulated unit's own DAC transfers and source currents.
        EXPECT_NEAR(101.5, context.record.calResults[kCalDac0Offset], 0.01);
        EXPECT_NEAR(13207.0, context.record.calResults[kCalDac1Slope], 0.05);
        EXPECT_NEAR(98.75, context.record.calResults[kCalDac1Offset], 0.01);
        EXPECT_NEAR(10.06e-6, context.record.calResults[kCalIs10uA], 1e-10);
        EXPECT_NEAR(199.2e-6, context.record.calResults[kCalIs200uA], 1e-9);
        EXPECT_NEAR(1.58e-8, context.record.calResults[kCalIBias], 1e-11);
        // The nominal temperature constants are stored exactly.
        EXPECT_EQ(static_cast<float>(-92.6), context.record.calResults[kCalTempSlope]);
        EXPECT_EQ(static_cast<float>(467.6), context.record.calResults[kCalTempOffset]);

        uint8_t record[kCalRecordSize];
        ReadRecord(record);
        for (int i = 0; i < kCalConstantCount; ++i) {
            SCOPED_TRACE(i);
            if (!isMax && i >= kCalHRFirst && i <= kCalHRLast) {
                EXPECT_EQ(0u, GetU32BE(record + kCalWordSize * i));
            } else {
                // Each record word must hold the exact bits of the stored float.
                EXPECT_EQ(FloatBits(context.record.calResults[i]),
                          GetU32BE(record + kCalWordSize * i));
            }
        }
        // The bytes after the last constant stay zero.
        for (int b = kCalConstantCount * kCalWordSize; b < kCalRecordSize; ++b) {
            EXPECT_EQ(0, record[b]) << b;
        }
        // What a calibration writes, a later check takes as good.
        int index = -1;
        float value = 0.0f;
        // index names the first constant rejected, if any.
        EXPECT_EQ(kCalRecordGood, JudgeCalRecord(record, isMax, &index, &value)) << index;
    }
    // Console text is accumulated over both runs.
    EXPECT_NE(std::string::npos, env.console.find("Cal Step:\r\n        1: Cal P:"));
    EXPECT_NE(std::string::npos, env.console.find(" DAC0: S:1.319e+04, O:1.015e+02"));
    EXPECT_NE(std::string::npos, env.console.find("\r\n        5: 10u:  1.006e-05 uA"));
}

TEST_F(CalibrateTest, MeterNoiseIsJudgedPerRangeInMillivolts) {
    struct Case {
        const char* what;
        // true: the meter reports only the pattern at the point's level; false: the pattern is
        // added to what it reads from the jig.
        bool replace;  // the meter reads only the pattern, not the jig
        double a;      // even readings
        double b;      // odd readings
        const char* msg;
    };
    // The replacing pattern is read at each point's level (8 V and 0.8 V on
    // ranges 0 and 1, with the point's sign), so that the source is at its
    // level. The meter's nine digits cannot carry 1 mV exactly at 8 V: 8 -
    // 7.99900001 is the spread nearest range 0's limit that does not pass it,
    // and over range 1's.
    const Case cases[] = {
        {"at range 0's limit", true, 0.0, -0.00099999, "HP Noise (mV): 1.000, 0.500 HS Gain 1"},
        {"over range 0's limit", false, 0.0, 0.0012, "HP Noise (mV): 1.200, 1.000 HS Gain 0"},
    };
    // Eight readings per point, so the point index is k / 8.
    constexpr int kReadingsPerPoint = 2 * kReadingsPerRead;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Even readings get a, odd ones b, so every point's spread is |a - b|.
        auto pattern = [c](int k) { return k % 2 == 0 ? c.a : c.b; };
        if (c.replace) {
            MeterReads([pattern](int k) {
                // Readings 0 to 15 belong to range 0 and later ones to range 1; neither case gets
                // past range 1.
                const double level = k < FirstReadingOfRange(1) ? 8.0 : 0.8;
                // Example: reading 10 is in point 1, the minus point, so it reads -8 - pattern.
                const bool minusPoint = (k / kReadingsPerPoint) % 2 == 1;
                return minusPoint ? -level - pattern(k) : level + pattern(k);
            });
        } else {
            MeterAdds(pattern);
        }
        // The first case passes range 0's 1 mV limit and fails range 1's 0.5 mV; the second fails
        // range 0.
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_STREQ("", context.record.calResultText);
        EXPECT_TRUE(RecordBlank());
    }
}

// Overload and silence fault indices count meter reads from 1, with 0 meaning none: reads 1 and 2
// belong to point 0 and read 9 starts range 2.
TEST_F(CalibrateTest, MeterReadingsOutsideTenVoltsOrMissingEndIt) {
    struct Case {
        const char* what;
        int32_t overloadReadAt;
        int32_t silentReadAt;
        const char* msg;
    };
    const Case cases[] = {
        {"overload at point 0", 1, 0, "HP Communication Failure"},
        {"overload at point 1", 3, 0, "HP Communication Failure"},
        {"overload at range 2's point 0", 9, 0, "HP Communication Failure"},
        // The driver refuses an overload in any read: it never shows as noise.
        {"overload in point 0's second read", 2, 0, "HP Communication Failure"},
        // No reply within 20 s: nothing may be computed from missing readings.
        {"no reply at point 0", 0, 1, "HP Communication Failure"},
        {"no reply in point 0's second read", 0, 2, "HP Communication Failure"},
        {"no reply in range 3's last read", 0, 16, "HP Communication Failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed so that the NaN check below catches any NaN a failed read would leave in the
        // results.
        std::memset(context.record.calResults, 0, sizeof context.record.calResults);
        sim::MeterFaults faults;
        faults.overloadReadAt = c.overloadReadAt;
        faults.silentReadAt = c.silentReadAt;
        meter.SetFaults(faults);
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        EXPECT_TRUE(RecordBlank());
        for (float v : context.record.calResults) EXPECT_FALSE(std::isnan(v));
    }
}

// Range 2's HS block is taken at 4 * range, and it must still be zero after the failure.
TEST_F(CalibrateTest, ADeviceErrorInARangeIsACommErrorAndNoRangeStandsForAnother) {
    // A read of range 2, then one of range 0: the range before it (or zeros)
    // must not be taken as its results.
    for (int range : {2, 0}) {
        SCOPED_TRACE(range);
        std::memset(context.record.calResults, 0, sizeof context.record.calResults);
        // The device fails its third request after the range's first meter reading.
        DeviceFailsAt(FirstReadingOfRange(range), 3);
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1231)", context.Msg);
        for (int k = 0; k < kCalPerRange; ++k)
            EXPECT_EQ(0.0f, context.record.calResults[4 * range + k]) << k;
        EXPECT_STREQ("", context.record.calResultText);
        EXPECT_TRUE(RecordBlank());
        // The meter's port must be released after the failure.
        EXPECT_FALSE(serial.State("COM1").held);
    }
}

TEST_F(CalibrateTest, ARefusedWriteOrASourceOffItsLevelFailsTheCalibration) {
    struct Case {
        const char* what;
        int32_t refuseRegister;  // -1: none
        int32_t refuseFrom;
        bool sourceDead;
        bool meterSignWrong;
        const char* msg;  // the text, or its start for the meter's reading
    };
    // refuseFrom counts writes to the register: the fourth source-level write is range 1's minus
    // point, after both points of range 0 and range 1's plus point.
    const Case cases[] = {
        {"every source level refused", 30014, 1, false, false, "Comm Error: (1303)"},
        {"range 1's minus point refused", 30014, 4, false, false, "Comm Error: (1303)"},
        {"the source path refused", 2005, 1, false, false, "Comm Error: (1303)"},
        {"an input setup refused", 41508, 1, false, false, "Comm Error: (1303)"},
        {"a DAC code refused", 51000, 1, false, false, "Comm Error: (1303)"},
        {"the source dead", -1, 1, true, false, "Source not at level: asked 8 V, meter read 0 V"},
        {"the meter's leads swapped", -1, 1, false, true,
         "Source not at level: asked 8 V, meter read -8.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::K5Faults faults;
        faults.refuseWriteRegister = c.refuseRegister;
        faults.refuseWriteFrom = c.refuseFrom;
        model.SetFaults(faults);
        // A dead source, or the meter's sign flipped below, must give the source-level message and
        // not a noise or communication one.
        model.With([&](sim::K5Parts& parts) { parts.analog.SetChainSourceDead(c.sourceDead); });
        meter.SetLevelSource([this, c] {
            const double volts =
                model.With([&](sim::K5Parts& parts) { return parts.analog.MeterInputVolts(); });
            // Negating the reading models the meter's leads swapped.
            return c.meterSignWrong ? -volts : volts;
        });
        EXPECT_EQ(1, Run());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msg, context.Msg, std::strlen(c.msg))) << context.Msg;
        EXPECT_STREQ("", context.record.calResultText);
        EXPECT_TRUE(RecordBlank());
        EXPECT_FALSE(serial.State("COM1").held);
    }
}

TEST_F(CalibrateTest, DacSlopesInCodesPerVoltAndOffsetsInCodes) {
    struct Case {
        double slope0, offset0, slope1, offset1;
        const char* msg;  // the text up to the value
        const char* end;  // the text after it
    };
    // Only the first case's transfers pass; in the others the constant named fails, and its
    // measured value still matches the simulated transfer.
    const Case cases[] = {
        {13050.0, 150.0, 13390.0, -60.0, "Cal Constants Written", ""},
        {13200.0, 250.0, 13200.0, 100.0, "Cal Failed: DAC0 Offset: ", ", 1.000000e+02, "},
        {13200.0, 100.0, 12500.0, 100.0, "Cal Failed: DAC1 Slope: ", ", 1.320000e+04, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        model.With([&](sim::K5Parts& parts) {
            parts.analog.SetDacTransfer(0, c.slope0, c.offset0);
            parts.analog.SetDacTransfer(1, c.slope1, c.offset1);
        });
        Run();
        const std::string msg = context.Msg;
        EXPECT_EQ(0u, msg.find(c.msg)) << msg;
        // The message must end with the text after the value.
        EXPECT_EQ(msg.size() - std::strlen(c.end), msg.rfind(c.end)) << msg;
        EXPECT_NEAR(c.slope0, context.record.calResults[kCalDac0Slope], 0.05);
        EXPECT_NEAR(c.offset0, context.record.calResults[kCalDac0Offset], 0.01);
        EXPECT_NEAR(c.slope1, context.record.calResults[kCalDac1Slope], 0.05);
        EXPECT_NEAR(c.offset1, context.record.calResults[kCalDac1Offset], 0.01);
    }
}

TEST_F(CalibrateTest, DeviceAndFlashFailuresAfterTheMeterAreCommErrors) {
    // A read in the middle of the 10 uA series (after range 3's last meter read,
    // its center point takes 276 requests on a Max unit, then two setups and
    // the discarded read).
    DeviceFailsAt(FirstReadingOfRange(4) - 1, 276 + 3 + 5);
    // The failing request falls within the 10 uA series, so its printout never appears.
    EXPECT_EQ(1, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1231)", context.Msg);
    EXPECT_EQ(std::string::npos, env.console.find("10u:"));
    EXPECT_TRUE(RecordBlank());

    // A hook that returns 0.0 at every reading, for the second run.
    MeterAdds([](int) { return 0.0; });
    sim::K5Faults faults;
    // With every write failing, the run must still end as a communication error.
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    EXPECT_EQ(1, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (2361)", context.Msg);
    EXPECT_STREQ("", context.record.calResultText);
}

TEST_F(CalibrateTest, NoMeterNoCalibration) {
    sim::MeterFaults faults;
    faults.silentIdentification = true;
    meter.SetFaults(faults);
    model.ResetCounters();
    EXPECT_EQ(1, Run());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("HP34401A not found", context.Msg);
    EXPECT_STREQ("", context.record.meterName);
    // A meter that does not identify itself ends the run before any device transaction.
    EXPECT_EQ(0u, model.Counters().transactions);
}

}  // namespace
}  // namespace qdt
