#include "calibration/cal_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/fake_env.h"

namespace qdt {
namespace {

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

TEST(CalConstantsTest, GetCALPointGivesRangeCodesAndSpans) {
    const double spans[kCalRangeCount] = {20.6, 2.06, 0.206, 0.0206};
    for (int32_t r = 0; r < kCalRangeCount; ++r) {
        int32_t meterRange = -1;
        uint16_t code = 99;
        double span = 0.0;
        EXPECT_EQ(0, GetCALPoint(r, &meterRange, &code, &span));
        EXPECT_EQ(r, meterRange);
        EXPECT_EQ(r, code);
        EXPECT_DOUBLE_EQ(spans[r], span);
    }
}

TEST(CalConstantsTest, GetCALPointOutsideTheRangesEndsTheProgram) {
    int32_t meterRange = 0;
    uint16_t code = 0;
    double span = 0.0;
    EXPECT_EXIT(GetCALPoint(4, &meterRange, &code, &span), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(GetCALPoint(-1, &meterRange, &code, &span), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qdt
