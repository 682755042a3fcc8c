#include "qdts/spc.h"

#include <gtest/gtest.h>

#include <vector>

namespace qdts {
namespace {

TEST(Spc, IndividualsLimitsComeFromTheMeanMovingRange) {
    // Mean 11.6; moving ranges 2, 1, 2, 1: mean 1.5, sigma 1.5 / 1.128.
    const ControlLimits limits = IndividualsLimits({10, 12, 11, 13, 12});
    ASSERT_TRUE(limits.valid);
    EXPECT_DOUBLE_EQ(11.6, limits.mean);
    EXPECT_NEAR(1.329787, limits.sigma, 1e-6);
    EXPECT_NEAR(15.589362, limits.upper, 1e-6);
    EXPECT_NEAR(7.610638, limits.lower, 1e-6);

    EXPECT_FALSE(IndividualsLimits({}).valid);
    EXPECT_FALSE(IndividualsLimits({3}).valid);
    const ControlLimits flat = IndividualsLimits({2, 2, 2});
    EXPECT_TRUE(flat.valid);
    EXPECT_EQ(0, flat.sigma);
}

TEST(Spc, FiguresThatDifferOnlyByFloatRoundingFireNoRule) {
    // A calibration constant kept as a float: one unit in the last place of
    // 13193.5625 is 2^-10. Six equal figures and one two places lower give a
    // moving-range sigma of a third of a place, which would put the low one
    // beyond 3 sigma; the figures cannot say anything finer than their
    // rounding, so sigma is at least two places.
    const double place = 1.0 / 1024;
    const double base = 13193.5625;
    const double high = base + 2 * place;
    const std::vector<double> rounding = {high, high, high, high, high, high, base};
    const ControlLimits limits = IndividualsLimits(rounding);
    EXPECT_DOUBLE_EQ(2 * place, limits.sigma);
    EXPECT_TRUE(FirstRuleHits(rounding, limits).empty());

    // The same pattern a thousand places deep is a change of the process.
    const double far = base + 2000 * place;
    const std::vector<double> change = {far, far, far, far, far, far, base};
    const std::vector<RuleHit> hits = FirstRuleHits(change, IndividualsLimits(change));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(RunRule::kBeyondThreeSigma, hits[0].rule);
    EXPECT_EQ(6u, hits[0].index);
}

TEST(Spc, CpkAgainstOneOrBothLimits) {
    const double sigma = 1.5 / 1.128;
    struct Case {
        std::optional<double> low, high;
        std::optional<double> cpk;
    } cases[] = {
        {8, 15, 3.4 / (3 * sigma)},  // nearer the upper limit
        {11, 20, 0.6 / (3 * sigma)},
        {std::nullopt, 15, 3.4 / (3 * sigma)},
        {8, std::nullopt, 3.6 / (3 * sigma)},
        {std::nullopt, 11, -0.6 / (3 * sigma)},  // the mean beyond the limit
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> cpk = Cpk(11.6, sigma, c.low, c.high);
        ASSERT_EQ(c.cpk.has_value(), cpk.has_value());
        if (c.cpk) {
            EXPECT_NEAR(*c.cpk, *cpk, 1e-9);
        }
    }
    EXPECT_FALSE(Cpk(11.6, 0, 8, 15).has_value());
}

TEST(Spc, HistogramSpansTheValuesAndTheLimits) {
    const Histogram plain = MakeHistogram({1, 2, 3, 4}, 3, std::nullopt, std::nullopt);
    EXPECT_DOUBLE_EQ(1, plain.start);
    EXPECT_DOUBLE_EQ(1, plain.width);
    EXPECT_EQ((std::vector<size_t>{1, 1, 2}), plain.counts);  // the top value in the last bin

    const Histogram limited = MakeHistogram({1, 2, 3, 4}, 3, 0.5, 7);
    EXPECT_DOUBLE_EQ(0.5, limited.start);
    EXPECT_DOUBLE_EQ(6.5 / 3, limited.width);
    EXPECT_EQ((std::vector<size_t>{2, 2, 0}), limited.counts);

    const Histogram same = MakeHistogram({5, 5}, 10, std::nullopt, std::nullopt);
    EXPECT_EQ(0, same.width);
    EXPECT_EQ((std::vector<size_t>{2}), same.counts);
    EXPECT_TRUE(MakeHistogram({}, 10, 1, 2).counts.empty());
}

TEST(Spc, RunRulesFireAtTheFirstPointThatCompletesThem) {
    ControlLimits unit;  // centre 0, sigma 1
    unit.valid = true;
    unit.sigma = 1;
    unit.lower = -3;
    unit.upper = 3;
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<RuleHit> hits;
    } cases[] = {
        {"beyond 3 sigma, below", {0, 1, -3.5, 0}, {{RunRule::kBeyondThreeSigma, 2, 2}}},
        {"exactly 3 sigma is inside", {0, 3, -3, 0}, {}},
        {"2 of 3 beyond 2 sigma", {2.5, 0, 2.5}, {{RunRule::kTwoOfThreeBeyondTwo, 0, 2}}},
        {"2 of 3 on opposite sides", {2.5, -2.5, 0, -0.5}, {}},
        {"2 of 3 that lie 4 apart", {2.5, 0, 0, 2.5}, {}},
        {"4 of 5 beyond 1 sigma",
         {0, 1.5, 1.5, 0, 1.5, 1.5},
         {{RunRule::kFourOfFiveBeyondOne, 1, 5}}},
        {"8 in a row above",
         {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, -0.1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
         {{RunRule::kEightOnOneSide, 8, 15}}},
        {"a point on the centre breaks a run", {-1, -1, -1, -1, 0, -1, -1, -1, -1}, {}},
        {"alternating", {1, -1, 1, -1, 1, -1, 1, -1, 1, -1}, {}},
        {"a drift fires all four",
         {0, 0.5, 0.5, 0.8, 1.2, 1.2, 1.5, 2.1, 2.5, 3.5},
         {{RunRule::kBeyondThreeSigma, 9, 9},
          {RunRule::kTwoOfThreeBeyondTwo, 7, 8},
          {RunRule::kFourOfFiveBeyondOne, 4, 7},
          {RunRule::kEightOnOneSide, 1, 8}}},
    };
    for (const Case& c : cases) {
        const std::vector<RuleHit> hits = FirstRuleHits(c.values, unit);
        ASSERT_EQ(c.hits.size(), hits.size()) << c.what;
        for (size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(c.hits[i].rule, hits[i].rule) << c.what;
            EXPECT_EQ(c.hits[i].first, hits[i].first) << c.what << " " << RunRuleText(hits[i].rule);
            EXPECT_EQ(c.hits[i].index, hits[i].index) << c.what << " " << RunRuleText(hits[i].rule);
        }
    }
    // No spread, no rule.
    EXPECT_TRUE(FirstRuleHits({1, 1, 1, 1, 1, 1, 1, 1, 1}, IndividualsLimits({1, 1, 1})).empty());
}

}  // namespace
}  // namespace qdts
