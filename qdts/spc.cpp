#include "qdts/spc.h"

#include <algorithm>
#include <cmath>

namespace qdts {

ControlLimits IndividualsLimits(const std::vector<double>& values) {
    ControlLimits out;
    if (values.size() < 2) return out;
    double sum = 0;
    for (double v : values) sum += v;
    double ranges = 0;
    for (size_t i = 1; i < values.size(); ++i) ranges += std::fabs(values[i] - values[i - 1]);
    out.valid = true;
    out.mean = sum / static_cast<double>(values.size());
    out.sigma = ranges / static_cast<double>(values.size() - 1) / kMovingRangeD2;
    // The stations compute and keep their figures as floats: differences of a
    // place or two in the last digit of a float are their arithmetic's
    // rounding, and a sigma below that would flag rounding as drift. Figures
    // all the same keep no spread (no rules, no Cpk).
    const float centre = static_cast<float>(std::fabs(out.mean));
    const double place = static_cast<double>(std::nextafter(centre, HUGE_VALF)) - centre;
    if (out.sigma > 0 && std::isfinite(place))
        out.sigma = std::max(out.sigma, kFloatRoundingPlaces * place);
    out.lower = out.mean - 3 * out.sigma;
    out.upper = out.mean + 3 * out.sigma;
    return out;
}

Histogram MakeHistogram(const std::vector<double>& values, size_t bins,
                        const std::optional<double>& low, const std::optional<double>& high) {
    Histogram out;
    if (values.empty() || bins == 0) return out;
    double lo = *std::min_element(values.begin(), values.end());
    double hi = *std::max_element(values.begin(), values.end());
    for (const std::optional<double>& limit : {low, high}) {
        if (!limit) continue;
        lo = std::min(lo, *limit);
        hi = std::max(hi, *limit);
    }
    out.start = lo;
    if (!(hi > lo)) {
        out.counts.assign(1, values.size());
        return out;
    }
    out.width = (hi - lo) / static_cast<double>(bins);
    out.counts.assign(bins, 0);
    for (double v : values) {
        // The top value belongs to the last bin.
        size_t bin = static_cast<size_t>((v - lo) / out.width);
        if (bin >= bins) bin = bins - 1;
        ++out.counts[bin];
    }
    return out;
}

std::optional<double> Cpk(double mean, double sigma, const std::optional<double>& low,
                          const std::optional<double>& high) {
    if (!(sigma > 0) || (!low && !high)) return std::nullopt;
    double nearest = HUGE_VAL;
    if (high) nearest = std::min(nearest, *high - mean);
    if (low) nearest = std::min(nearest, mean - *low);
    return nearest / (3 * sigma);
}

const char* RunRuleText(RunRule rule) {
    switch (rule) {
        case RunRule::kBeyondThreeSigma:
            return "a point beyond 3 sigma";
        case RunRule::kTwoOfThreeBeyondTwo:
            return "2 of 3 beyond 2 sigma";
        case RunRule::kFourOfFiveBeyondOne:
            return "4 of 5 beyond 1 sigma";
        case RunRule::kEightOnOneSide:
            return "8 in a row on one side";
    }
    return "";
}

namespace {

// The first point at which at least `need` of `window` points in a row lie
// beyond `sigmas` on one side of the centre (sigmas 0: on one side at all).
std::optional<RuleHit> FirstHit(RunRule rule, const std::vector<double>& values,
                                const ControlLimits& limits, size_t need, size_t window,
                                double sigmas) {
    for (size_t end = 0; end < values.size(); ++end) {
        const size_t first = end + 1 >= window ? end + 1 - window : 0;
        if (end + 1 < need) continue;
        for (const int side : {1, -1}) {
            size_t count = 0;
            size_t firstBeyond = end;
            for (size_t i = first; i <= end; ++i) {
                const double distance = side * (values[i] - limits.mean);
                if (distance > sigmas * limits.sigma) {
                    if (count == 0) firstBeyond = i;
                    ++count;
                }
            }
            // The pattern ends with a point beyond, so it fires at that point.
            const double last = side * (values[end] - limits.mean);
            if (count >= need && last > sigmas * limits.sigma) {
                return RuleHit{rule, firstBeyond, end};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<RuleHit> FirstRuleHits(const std::vector<double>& values, const ControlLimits& limits) {
    std::vector<RuleHit> hits;
    if (!limits.valid || !(limits.sigma > 0)) return hits;
    const struct {
        RunRule rule;
        size_t need;
        size_t window;
        double sigmas;
    } rules[] = {
        {RunRule::kBeyondThreeSigma, 1, 1, 3},
        {RunRule::kTwoOfThreeBeyondTwo, 2, 3, 2},
        {RunRule::kFourOfFiveBeyondOne, 4, 5, 1},
        {RunRule::kEightOnOneSide, 8, 8, 0},
    };
    for (const auto& r : rules) {
        const std::optional<RuleHit> hit =
            FirstHit(r.rule, values, limits, r.need, r.window, r.sigmas);
        if (hit) hits.push_back(*hit);
    }
    return hits;
}

}  // namespace qdts
