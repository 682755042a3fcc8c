/*
 * Tests pin the calibration table and the rules that judge its values. They check that the named
 * indexes point at the expected rows and that every nominal value passes acceptance. They check
 * acceptance and writability at the edges of each band, for not-a-number, infinite and
 * past-the-table inputs, and check GetCALPoint for each range and out of range. Each test keeps
 * its cases in a table of structs, runs them in a loop and tags each failure with its description.
 */
#include "calibration/cal_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/fake_env.h"

namespace qdt {
namespace {

// These stand for record words that are not finite numbers; NaN compares false with everything, so
// only the explicit isnan check refuses it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CalConstantsTest, NamedIndexesPointAtTheirRows) {
    struct Case {
        int index;
        const char* name;
    };
    const Case cases[] = {
        {kCalHSFirst, "HS 10.0V PSlope"}, {kCalHRFirst, "HR 10.0V PSlope"},
        {kCalHRLast, "HR 0.01V Offset"},  {kCalDac0Slope, "DAC0 Slope"},
        {kCalDac0Offset, "DAC0 Offset"},  {kCalDac1Offset, "DAC1 Offset"},
        {kCalTempSlope, "Temp Slope"},    {kCalIs10uA, "IS 10uA"},
        {kCalIs200uA, "IS 200uA"},        {kCalIBias, "I Bias"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.name, kCalConstants[c.index].name);
    // The nominal values themselves are accepted everywhere.
    for (int i = 0; i < kCalConstantCount; ++i) {
        // The record stores single precision, so each double nominal is cast to float first; isMax
        // true makes the HR rows judged too.
        EXPECT_TRUE(CalConstantAccepted(i, static_cast<float>(kCalConstants[i].nominal), true))
            << kCalConstants[i].name;
    }
}

TEST(CalConstantsTest, AcceptanceRule) {
    struct Case {
        const char* what;
        int index;
        float value;
        bool isMax;
        bool accepted;
    };
    // DAC offsets are judged as |value| / |nominal|: -150 gives 150 / 100 = 1.5, within tolerance
    // 2.0, while 250 gives 2.5 and fails. I Bias (nominal 1.5e-8, tolerance 3.0) admits -3e-8 to
    // 6e-8. HS 1.00V NSlope -3.4e-05 deviates about 7.7% and fails, -3.3e-05 about 4.5% and
    // passes. A center of 1.4 times nominal deviates by 0.4, inside HR's 0.5 but outside HS's
    // 0.05.
    const Case cases[] = {
        {"DAC0 offset -150: 1.5 of nominal", kCalDac0Offset, -150.0f, true, true},
        {"DAC0 offset 200: exactly the tolerance", kCalDac0Offset, 200.0f, true, true},
        {"DAC0 offset 250", kCalDac0Offset, 250.0f, true, false},
        {"DAC1 offset -250", kCalDac1Offset, -250.0f, false, false},
        {"DAC1 offset 0", kCalDac1Offset, 0.0f, false, true},
        {"DAC slope: deviation from nominal", kCalDac0Slope, 150.0f, true, false},
        {"I Bias low bound", kCalIBias, -3.0e-08f, false, true},
        {"I Bias high bound", kCalIBias, 6.0e-08f, false, true},
        {"I Bias below", kCalIBias, -3.01e-08f, false, false},
        {"I Bias above", kCalIBias, 6.01e-08f, false, false},
        {"HS 1.00V NSlope -3.4e-05", 5, -3.4e-05f, false, false},
        {"HS 1.00V NSlope -3.3e-05", 5, -3.3e-05f, false, true},
        {"zero HR on a non-Max unit: not judged", kCalHRFirst, 0.0f, false, true},
        {"zero HR on a Max unit", kCalHRFirst, 0.0f, true, false},
        {"HR within its wider tolerance", 18, 33523.0f * 1.4f, true, true},
        {"HS center at the HR deviation", 2, 33523.0f * 1.4f, true, false},
        {"not a number", 0, kNaN, false, false},
        {"not a number as DAC offset", kCalDac0Offset, kNaN, true, false},
        {"not a number in HR of a Max unit", 20, kNaN, true, false},
        {"not a number in HR of a non-Max unit: not judged", 20, kNaN, false, true},
        {"infinite", kCalIBias, kInf, true, false},
        {"index past the table", kCalConstantCount, 0.0f, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.accepted, CalConstantAccepted(c.index, c.value, c.isMax)) << c.what;
    }
}

// The values a calibration can write against those it cannot, at the edges.
TEST(CalConstantsTest, WritableValues) {
    const float kTempSlope = static_cast<float>(-92.6);
    const float kTempOffset = static_cast<float>(467.6);
    // Just inside a tolerance band, where float rounding cannot push it out.
    auto inside = [](int index, double sign) {
        const CalConstant& c = kCalConstants[index];
        // For HS tolerance 0.05 the factor is 1 ± 0.04999995; with a negative nominal, sign +1
        // makes the value more negative, still a relative deviation below the tolerance.
        return static_cast<float>(c.nominal * (1.0 + sign * c.tolerance * 0.999999));
    };
    struct Case {
        const char* what;
        int index;
        float value;
        bool isMax;
        bool writable;
    };
    // A non-Max unit's HR words are writable only as zero: -0.0f equals 0.0f and passes, while the
    // nominal or 1e-30 fails. Temperature constants must equal the float nominal exactly, so one
    // nextafter step or 0.5% off fails though inside the 0.01 tolerance.
    const Case cases[] = {
        {"HS slope at +5%", 0, inside(0, 1), false, true},
        {"HS slope at -5%", 0, inside(0, -1), false, true},
        {"HS negative slope at +5%", 13, inside(13, 1), true, true},
        {"HS center at -5%", 2, inside(2, -1), false, true},
        {"HS center at +5%", 14, inside(14, 1), true, true},
        {"HS offset at +5%", 3, inside(3, 1), true, true},
        {"HR slope at -50%, Max", 16, inside(16, -1), true, true},
        {"HR center at +50%, Max", 30, inside(30, 1), true, true},
        {"HR zero, non-Max", 16, 0.0f, false, true},
        {"HR negative zero, non-Max", 31, -0.0f, false, true},
        {"HR nominal, non-Max", 16, static_cast<float>(kCalConstants[16].nominal), false, false},
        {"HR tiny, non-Max", 19, 1e-30f, false, false},
        {"DAC slope at -5%", kCalDac1Slope, inside(kCalDac1Slope, -1), true, true},
        {"DAC offset -200", kCalDac0Offset, -200.0f, true, true},
        {"DAC offset +200", kCalDac1Offset, 200.0f, false, true},
        {"DAC offset 0", kCalDac0Offset, 0.0f, false, true},
        {"DAC offset 200.1", kCalDac0Offset, 200.1f, false, false},
        {"Temp Slope nominal", kCalTempSlope, kTempSlope, true, true},
        {"Temp Slope one step off", kCalTempSlope, std::nextafter(kTempSlope, 0.0f), true, false},
        {"Temp Slope 0.5% off", kCalTempSlope, kTempSlope * 1.005f, false, false},
        {"Temp Offset nominal", kCalTempOffset, kTempOffset, false, true},
        {"Temp Offset one step off", kCalTempOffset, std::nextafter(kTempOffset, 1e3f), true,
         false},
        {"IS 10uA at +5%", kCalIs10uA, inside(kCalIs10uA, 1), true, true},
        {"IS 200uA at -5%", kCalIs200uA, inside(kCalIs200uA, -1), true, true},
        {"I Bias -3e-8", kCalIBias, -3.0e-08f, true, true},
        {"I Bias 6e-8", kCalIBias, 6.0e-08f, false, true},
        {"I Bias 0", kCalIBias, 0.0f, false, true},
        {"I Bias 6.01e-8", kCalIBias, 6.01e-08f, false, false},
        {"outside the tolerance", 5, -3.4e-05f, false, false},
        {"not a number", kCalIs10uA, kNaN, true, false},
        {"infinite", 0, kInf, true, false},
        {"index past the table", kCalConstantCount, 0.0f, true, false},
    };
    // Each case also passes through CalConstantAccepted inside CalConstantWritable, so
    // out-of-band, NaN, infinite and past-the-table values fail here for that reason.
    for (const Case& c : cases) {
        EXPECT_EQ(c.writable, CalConstantWritable(c.index, c.value, c.isMax)) << c.what;
    }
}

TEST(CalConstantsTest, GetCALPointGivesRangeCodesAndSpans) {
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so these literals need not match the
    // table's doubles bit for bit.
    const double spans[kCalRangeCount] = {20.6, 2.06, 0.206, 0.0206};
    for (int32_t r = 0; r < kCalRangeCount; ++r) {
        // Sentinels that no range returns, so each check proves GetCALPoint wrote its output.
        int32_t meterRange = -1;
        uint16_t code = 99;
        double span = 0.0;
        // A fresh environment per range keeps any printed text from one call out of the next.
        FakeEnv env;
        EXPECT_EQ(0, GetCALPoint(&env, r, &meterRange, &code, &span));
        EXPECT_EQ(r, meterRange);
        EXPECT_EQ(r, code);
        EXPECT_DOUBLE_EQ(spans[r], span);
    }
}

TEST(CalConstantsTest, GetCALPointOutsideTheRangesEndsTheProgram) {
    int32_t meterRange = 0;
    uint16_t code = 0;
    double span = 0.0;
    FakeEnv env;
    // EXPECT_EXIT runs the call in a child process and requires exit status 1; the empty pattern
    // accepts any error output. Both sides are probed: kCalRangeCount itself and -1.
    EXPECT_EXIT(GetCALPoint(&env, 4, &meterRange, &code, &span), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(GetCALPoint(&env, -1, &meterRange, &code, &span), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qdt
