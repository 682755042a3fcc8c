/*
 * Renders the dashboard's charts as inline SVG markup in Html values: a bar per time bucket for
 * first-pass yield, a bar per test name for failures, and, for a measurement series, an
 * individuals control chart and a histogram. Each public function depends only on its arguments
 * and draws into a 760-wide viewBox with its own fixed frame constants. Each returns empty markup
 * when there is nothing to plot; the Pareto chart returns a short note instead. Numeric attributes
 * go through Html::Format, while labels, tooltips and counts are streamed with <<, and times are
 * shown in the zone passed in or carried by the Overview.
 */
#include "qdts/dashboard_charts.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "qdts/dashboard_format.h"
#include "qdts/local_time.h"

namespace qdts {

namespace {

// The viewBox width of all four charts; the yield chart's plot area is 760 - 44 - 8 = 708 units
// wide.
constexpr int kWidth = 760;

// The yield chart's frame.
constexpr int kHeight = 240, kLeft = 44, kBottom = 36, kTop = 12;
// Narrower slots show their unit count in the bar's tooltip only.
constexpr double kCountLabelSlot = 12;

// The horizontal lines at 0, 25, ... 100% with their labels.
void YieldGrid(double plotHeight, Html* svg) {
    for (int pct = 0; pct <= 100; pct += 25) {
        // pct 0 lands on the plot's bottom and 100 on kTop; with the yield chart's 192-high plot,
        // 25% sits at y = 12 + 192 * 0.75 = 156.
        const double y = kTop + plotHeight * (1.0 - pct / 100.0);
        svg->Format(
            "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
            "<text class=\"axis\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d%%</text>",
            kLeft, y, kWidth - 8, y, kLeft - 6, y + 4, pct);
    }
}

// The whole height is the bucket's units: passed from below, failed above,
// the count on top, so that an hour where every unit failed is a full red bar
// rather than a line that looks idle.
void UnitsBar(const std::string& zone, const YieldBucket& bucket, double x, double barWidth,
              double slot, double plotHeight, Html* svg) {
    // The only caller passes buckets with firstRuns > 0, so the divisions below never divide by
    // zero.
    const int64_t units = bucket.counts.firstRuns;
    // E.g. 7 of 10 units on a 192-high plot gives 134.4, leaving a 57.6-high fail rect from kTop
    // and a pass rect starting at y = 12 + 192 - 134.4 = 69.6.
    const double passed =
        plotHeight * static_cast<double>(bucket.counts.firstPassed) / static_cast<double>(units);
    // Built once and appended after each opened rect; since it ends with </rect>, it both supplies
    // the tooltip and closes whichever bar it follows.
    Html title;
    title << "<title>"_html << TimeText(zone, bucket.startMs) << ": first-pass yield "
          << PercentText(bucket.counts.firstPassed, units) << " (" << bucket.counts.firstPassed
          << " of " << units << " units), " << bucket.counts.runs << " runs</title></rect>"_html;
    *svg << "<g class=\"bucket\" data-units=\""_html << units << "\" data-passed=\""_html
         << bucket.counts.firstPassed << "\">"_html;
    // Skipped when every unit passed, so no zero-height fail rect is emitted.
    if (passed < plotHeight) {
        svg->Format("<rect class=\"bar fail\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%.1f\">",
                    x, kTop, barWidth, plotHeight - passed);
        *svg << title;
    }
    // Skipped when none passed, so an all-failed bucket is a single full-height fail rect.
    if (passed > 0) {
        svg->Format(
            "<rect class=\"bar yield\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">", x,
            kTop + plotHeight - passed, barWidth, passed);
        *svg << title;
    }
    // Across 708 units this holds up to 59 buckets (708 / 59 = 12); with more, the count is left
    // to the tooltip.
    if (slot >= kCountLabelSlot) {
        svg->Format("<text class=\"count units\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">",
                    x + barWidth / 2, kTop + 12);
        *svg << units << "</text>"_html;
    }
    *svg << "</g>"_html;
}

// "14:00"; an hour that a fall-back day repeats shows its zone's name with
// both of its occurrences ("02:00 CEST", "02:00 CET").
std::string HourLabel(const Overview& overview, size_t i) {
    const std::string& zone = overview.zone;
    // Takes the five characters from offset 11 of TimeText as the clock reading, e.g. "14:00".
    std::string text = TimeText(zone, overview.buckets[i].startMs).substr(11, 5);
    const auto sameHour = [&](size_t j) {
        return j < overview.buckets.size() &&
               TimeText(zone, overview.buckets[j].startMs).substr(11, 5) == text;
    };
    // For i = 0, i - 1 wraps to the largest size_t and fails sameHour's bounds check, as i + 1
    // does on the last bucket; only direct neighbours are compared.
    if (sameHour(i - 1) || sameHour(i + 1)) {
        return text + " " + ToLocal(zone, overview.buckets[i].startMs).abbreviation;
    }
    return text;
}

}  // namespace

Html YieldChart(const Overview& overview, bool hourly) {
    Html svg;
    const size_t n = overview.buckets.size();
    if (n == 0) return svg;
    const std::string& zone = overview.zone;
    const double plotWidth = kWidth - kLeft - 8;
    const double plotHeight = kHeight - kBottom - kTop;
    // Each bucket gets an equal slot and its bar takes 70% of it, at least 1 unit, centred by x
    // below; e.g. 24 buckets give a slot of 29.5 and a bar of 20.65.
    const double slot = plotWidth / static_cast<double>(n);
    const double barWidth = std::max(1.0, slot * 0.7);
    svg << "<svg id=\"yield-chart\" class=\"chart\" viewBox=\"0 0 "_html << kWidth << " " << kHeight
        << "\" role=\"img\" aria-label=\"First-pass yield over time\">"_html;
    YieldGrid(plotHeight, &svg);
    // The ceiling of n / 12, so there are at most 12 axis labels: 24 buckets label every 2nd, 168
    // every 14th.
    const size_t labelEvery = std::max<size_t>(1, (n + 11) / 12);
    for (size_t i = 0; i < n; ++i) {
        const YieldBucket& bucket = overview.buckets[i];
        const double x = kLeft + slot * static_cast<double>(i) + (slot - barWidth) / 2;
        // A bucket with neither first runs nor retests draws no bar but keeps its slot and may
        // still get an axis label.
        if (bucket.counts.firstRuns > 0) {
            UnitsBar(zone, bucket, x, barWidth, slot, plotHeight, &svg);
        } else if (bucket.counts.runs > 0) {
            // Only retests here: a thin mark so that the hour does not look idle.
            svg.Format(
                "<rect class=\"bar retest\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"2\">", x,
                kTop + plotHeight - 2, barWidth);
            svg << "<title>"_html << TimeText(zone, bucket.startMs) << ": " << bucket.counts.runs
                << " retest runs</title></rect>"_html;
        }
        if (i % labelEvery == 0) {
            svg.Format("<text class=\"axis\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">",
                       kLeft + slot * (static_cast<double>(i) + 0.5), kHeight - kBottom + 16);
            // Hourly charts use HourLabel; other charts use DateText with its first five
            // characters dropped.
            svg << (hourly ? HourLabel(overview, i) : DateText(zone, bucket.startMs).substr(5))
                << "</text>"_html;
        }
    }
    svg << "</svg>"_html;
    return svg;
}

Html ParetoChart(const std::vector<FailureCause>& pareto) {
    Html svg;
    if (pareto.empty()) {
        svg << "<p class=\"muted\">No failed tests in this period.</p>"_html;
        return svg;
    }
    // Rows are 26 high and labels end 8 left of x = 240, leaving 760 - 240 - 60 = 460 units for
    // the longest bar and 60 for its count.
    constexpr int kRow = 26, kLabel = 240, kRight = 60;
    // The height grows with the number of causes: 5 causes make 26 * 5 + 8 = 138.
    const int height = kRow * static_cast<int>(pareto.size()) + 8;
    // Bar widths are relative to the first cause's count, so the list is expected to lead with the
    // most frequent cause; e.g. with 40 first, a cause of 10 gets 460 * 10 / 40 = 115.
    const double most = static_cast<double>(pareto.front().count);
    svg << "<svg id=\"pareto-chart\" class=\"chart\" viewBox=\"0 0 "_html << kWidth << " " << height
        << "\" role=\"img\" aria-label=\"Failures by test name\">"_html;
    int y = 4;
    for (const FailureCause& cause : pareto) {
        const double w =
            std::max(1.0, (kWidth - kLabel - kRight) * static_cast<double>(cause.count) / most);
        svg << "<g class=\"pareto-bar\" data-test=\""_html << cause.test << "\" data-count=\""_html
            << cause.count << "\">"_html;
        svg.Format("<text class=\"label\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", kLabel - 8,
                   y + 17);
        svg << cause.test << "</text>"_html;
        svg.Format("<rect class=\"bar fail\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\">",
                   kLabel, y + 3, w, kRow - 6);
        svg << "<title>"_html << cause.test << ": " << cause.count
            << " failures</title></rect>"_html;
        svg.Format("<text class=\"count\" x=\"%.1f\" y=\"%d\">", kLabel + w + 6, y + 17);
        svg << cause.count << "</text></g>"_html;
        y += kRow;
    }
    svg << "</svg>"_html;
    return svg;
}

}  // namespace qdts

namespace qdts {

namespace {

// The measurement charts' frame.
constexpr int kChartHeight = 260, kChartLeft = 84, kChartRight = 12, kChartTop = 12,
              kChartBottom = 28;
// Passed to MakeHistogram as the bin count.
constexpr size_t kHistogramBins = 20;

// Maps values to the plot's height, with a margin above and below.
struct ValueScale {
    double low = 0;
    double high = 1;
    // Maps low to the plot's bottom (12 + 220 = 232) and high to its top (12), since SVG's y grows
    // downwards.
    double Y(double v) const {
        const double plot = kChartHeight - kChartTop - kChartBottom;
        return kChartTop + plot * (1.0 - (v - low) / (high - low));
    }
};

// Needs non-empty points, since it starts from front(); the range covers every value, the control
// limits when valid, and each stated limit that is present.
ValueScale ScaleFor(const std::vector<MeasurementPoint>& points, const SeriesStats& stats) {
    double lo = points.front().value;
    double hi = lo;
    for (const MeasurementPoint& p : points) {
        lo = std::min(lo, p.value);
        hi = std::max(hi, p.value);
    }
    if (stats.limits.valid) {
        lo = std::min(lo, stats.limits.lower);
        hi = std::max(hi, stats.limits.upper);
    }
    for (const std::optional<double>& limit : {stats.low, stats.high}) {
        if (!limit) continue;
        lo = std::min(lo, *limit);
        hi = std::max(hi, *limit);
    }
    // The negated test also catches NaN; a flat series of 5.0 widens to 4.95..5.05 and a flat zero
    // to -1..1, so Y never divides by zero.
    if (!(hi > lo)) {
        const double pad = lo == 0 ? 1 : std::fabs(lo) * 0.01;
        lo -= pad;
        hi += pad;
    }
    // 5% of the span on each side, so 4.95..5.05 becomes 4.945..5.055.
    const double margin = (hi - lo) * 0.05;
    return {lo - margin, hi + margin};
}

// A horizontal line across the plot with its label on the left.
void LevelLine(const ValueScale& scale, double value, const char* cls, const char* label,
               Html* svg) {
    const double y = scale.Y(value);
    svg->Format("<line class=\"%s\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>", cls, kChartLeft,
                y, kWidth - kChartRight, y);
    // %.6g keeps labels short, e.g. 0.000123456789 prints as 0.000123457.
    svg->Format("<text class=\"axis\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s %.6g</text>",
                kChartLeft - 4, y + 4, label, value);
}

}  // namespace

Html ControlChart(const std::vector<MeasurementPoint>& points, const SeriesStats& stats,
                  const std::string& zone) {
    Html svg;
    if (points.empty()) return svg;
    const ValueScale scale = ScaleFor(points, stats);
    const double plotWidth = kWidth - kChartLeft - kChartRight;
    const size_t n = points.size();
    // Points are spread by index, not by time, across 664 units; a single point sits in the
    // middle.
    const auto x = [&](size_t i) {
        return kChartLeft +
               (n == 1 ? plotWidth / 2 : plotWidth * static_cast<double>(i) / (n - 1.0));
    };
    svg << "<svg id=\"control-chart\" class=\"chart\" viewBox=\"0 0 "_html << kWidth << " "
        << kChartHeight << "\" role=\"img\" aria-label=\"Individuals control chart\">"_html;
    // Control lines are drawn before the stated limits, so where they coincide the stated line
    // lies on top.
    if (stats.limits.valid) {
        LevelLine(scale, stats.limits.mean, "centre", "CL", &svg);
        LevelLine(scale, stats.limits.upper, "control-limit", "UCL", &svg);
        LevelLine(scale, stats.limits.lower, "control-limit", "LCL", &svg);
    }
    if (stats.high) LevelLine(scale, *stats.high, "stated-limit", "USL", &svg);
    if (stats.low) LevelLine(scale, *stats.low, "stated-limit", "LSL", &svg);
    // The polyline joins every point whatever the count; only the circles below are thinned.
    svg << "<polyline class=\"series\" points=\""_html;
    for (size_t i = 0; i < n; ++i) svg.Format("%.1f,%.1f ", x(i), scale.Y(points[i].value));
    svg << "\"/>"_html;
    // Points beyond the control limits, marked with their unit and time.
    for (size_t i = 0; i < n; ++i) {
        const MeasurementPoint& p = points[i];
        // A zero sigma never marks a point as beyond.
        const bool beyond = stats.limits.valid && stats.limits.sigma > 0 &&
                            (p.value > stats.limits.upper || p.value < stats.limits.lower);
        // Above 200 points, only out-of-limit points get a circle and tooltip; up to 200, every
        // point does, with beyond ones at radius 4 instead of 2.
        if (!beyond && n > 200) continue;
        svg.Format("<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%d\">",
                   beyond ? "point beyond" : "point", x(i), scale.Y(p.value), beyond ? 4 : 2);
        // std::to_string prints the value in fixed notation with six decimals.
        svg << "<title>"_html << TimeText(zone, p.receivedMs) << ", unit " << p.serial << ", "
            << p.station << ": " << std::to_string(p.value) << "</title></circle>"_html;
    }
    // The axis is labelled only at its ends, with the first and last points' times, which match
    // the time span only when points are in time order.
    svg.Format("<text class=\"axis\" x=\"%d\" y=\"%d\">", kChartLeft, kChartHeight - 8);
    svg << TimeText(zone, points.front().receivedMs) << "</text>"_html;
    svg.Format("<text class=\"axis\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", kWidth - kChartRight,
               kChartHeight - 8);
    svg << TimeText(zone, points.back().receivedMs) << "</text></svg>"_html;
    return svg;
}

Html HistogramChart(const std::vector<MeasurementPoint>& points, const SeriesStats& stats) {
    Html svg;
    if (points.empty()) return svg;
    std::vector<double> values;
    values.reserve(points.size());
    for (const MeasurementPoint& p : points) values.push_back(p.value);
    // The stated limits go to MakeHistogram along with the values; the chart then uses only its
    // start, width and counts.
    const Histogram h = MakeHistogram(values, kHistogramBins, stats.low, stats.high);
    const size_t most = *std::max_element(h.counts.begin(), h.counts.end());
    const double plotWidth = kWidth - kChartLeft - kChartRight;
    const double plotHeight = kChartHeight - kChartTop - kChartBottom;
    // span is the histogram's full value range; when width is 0 it is 1 and x puts every value at
    // the centre.
    const double span = h.width > 0 ? h.width * static_cast<double>(h.counts.size()) : 1;
    const auto x = [&](double v) {
        return h.width > 0 ? kChartLeft + plotWidth * (v - h.start) / span
                           : kChartLeft + plotWidth / 2;
    };
    // With 20 bins each fills 664 / 20 = 33.2 units, and the bar is inset by 1 on each side,
    // making it 31.2 wide.
    const double slot = plotWidth / static_cast<double>(h.counts.size());
    svg << "<svg id=\"histogram\" class=\"chart\" viewBox=\"0 0 "_html << kWidth << " "
        << kChartHeight << "\" role=\"img\" aria-label=\"Histogram\">"_html;
    for (size_t i = 0; i < h.counts.size(); ++i) {
        const double height =
            plotHeight * static_cast<double>(h.counts[i]) / static_cast<double>(most);
        // With zero width, every bar is centred on the plot's middle.
        const double left = h.width > 0 ? x(h.start + h.width * static_cast<double>(i))
                                        : kChartLeft + plotWidth / 2 - slot / 2;
        svg.Format(
            "<rect class=\"bar yield\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">",
            left + 1, kChartTop + plotHeight - height, std::max(1.0, slot - 2), height);
        svg << "<title>"_html << static_cast<uint64_t>(h.counts[i]) << "</title></rect>"_html;
    }
    const auto limitLine = [&](double v, const char* label) {
        svg.Format(
            "<line class=\"stated-limit\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%.1f\"/>"
            "<text class=\"axis\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s %.6g</text>",
            x(v), kChartTop, x(v), kChartTop + plotHeight, x(v), kChartHeight - 8, label, v);
    };
    // Each stated limit becomes a vertical line at its value, labelled under the axis.
    if (stats.low) limitLine(*stats.low, "LSL");
    if (stats.high) limitLine(*stats.high, "USL");
    // Without stated limits, the axis shows the histogram's range ends instead.
    if (!stats.low && !stats.high) {
        svg.Format("<text class=\"axis\" x=\"%d\" y=\"%d\">%.6g</text>", kChartLeft,
                   kChartHeight - 8, h.start);
        svg.Format("<text class=\"axis\" x=\"%d\" y=\"%d\" text-anchor=\"end\">%.6g</text>",
                   kWidth - kChartRight, kChartHeight - 8, h.start + span);
    }
    svg << "</svg>"_html;
    return svg;
}

}  // namespace qdts
