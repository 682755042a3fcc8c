// Statistics of one measurement's values in time order: the individuals
// control chart (centre line and limits from the mean moving range), a
// histogram, Cpk against the stated limits, and the four classic run rules
// that flag a process drifting. Pure functions, no storage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qdts {

// d2 for moving ranges of two: sigma = mean moving range / d2.
constexpr double kMovingRangeD2 = 1.128;

// Sigma is never taken below this many units in the last place of the mean
// as a float (the precision the stations' figures have).
constexpr double kFloatRoundingPlaces = 2;

struct ControlLimits {
    bool valid = false;  // at least two values
    double mean = 0;
    double sigma = 0;  // from the mean moving range, at least the float rounding
    double lower = 0;  // mean - 3 sigma
    double upper = 0;  // mean + 3 sigma
};
ControlLimits IndividualsLimits(const std::vector<double>& values);

struct Histogram {
    double start = 0;
    double width = 0;  // of each bin; 0 when every value (and limit) is the same
    std::vector<size_t> counts;
};
// bins equal bins over the values and the limits given, so that the limits
// fall inside the drawn range.
Histogram MakeHistogram(const std::vector<double>& values, size_t bins,
                        const std::optional<double>& low, const std::optional<double>& high);

// min(high - mean, mean - low) / (3 sigma), one-sided where only one limit is
// given; none without a limit or without spread.
std::optional<double> Cpk(double mean, double sigma, const std::optional<double>& low,
                          const std::optional<double>& high);

enum class RunRule {
    kBeyondThreeSigma,     // one point beyond 3 sigma
    kTwoOfThreeBeyondTwo,  // 2 of 3 in a row beyond 2 sigma, same side
    kFourOfFiveBeyondOne,  // 4 of 5 in a row beyond 1 sigma, same side
    kEightOnOneSide,       // 8 in a row on one side of the centre line
};
const char* RunRuleText(RunRule rule);

struct RuleHit {
    RunRule rule = RunRule::kBeyondThreeSigma;
    size_t first = 0;  // the first point of the pattern that fired
    size_t index = 0;  // the point at which it fired
};
// Each rule's first firing, in the order of the rules; none without spread.
std::vector<RuleHit> FirstRuleHits(const std::vector<double>& values, const ControlLimits& limits);

}  // namespace qdts
