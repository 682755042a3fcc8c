#include "qdts/dashboard_charts.h"

#include <algorithm>

#include "qdts/dashboard_format.h"
#include "qdts/local_time.h"

namespace qdts {

namespace {

constexpr int kWidth = 760;

// The yield chart's frame.
constexpr int kHeight = 240, kLeft = 44, kBottom = 36, kTop = 12;
// Narrower slots show their unit count in the bar's tooltip only.
constexpr double kCountLabelSlot = 12;

// The horizontal lines at 0, 25, ... 100% with their labels.
void YieldGrid(double plotHeight, Html* svg) {
    for (int pct = 0; pct <= 100; pct += 25) {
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
    const int64_t units = bucket.counts.firstRuns;
    const double passed =
        plotHeight * static_cast<double>(bucket.counts.firstPassed) / static_cast<double>(units);
    Html title;
    title << "<title>"_html << TimeText(zone, bucket.startMs) << ": first-pass yield "
          << PercentText(bucket.counts.firstPassed, units) << " (" << bucket.counts.firstPassed
          << " of " << units << " units), " << bucket.counts.runs << " runs</title></rect>"_html;
    *svg << "<g class=\"bucket\" data-units=\""_html << units << "\" data-passed=\""_html
         << bucket.counts.firstPassed << "\">"_html;
    if (passed < plotHeight) {
        svg->Format("<rect class=\"bar fail\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%.1f\">",
                    x, kTop, barWidth, plotHeight - passed);
        *svg << title;
    }
    if (passed > 0) {
        svg->Format(
            "<rect class=\"bar yield\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">", x,
            kTop + plotHeight - passed, barWidth, passed);
        *svg << title;
    }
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
    std::string text = TimeText(zone, overview.buckets[i].startMs).substr(11, 5);
    const auto sameHour = [&](size_t j) {
        return j < overview.buckets.size() &&
               TimeText(zone, overview.buckets[j].startMs).substr(11, 5) == text;
    };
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
    const double slot = plotWidth / static_cast<double>(n);
    const double barWidth = std::max(1.0, slot * 0.7);
    svg << "<svg id=\"yield-chart\" class=\"chart\" viewBox=\"0 0 "_html << kWidth << " " << kHeight
        << "\" role=\"img\" aria-label=\"First-pass yield over time\">"_html;
    YieldGrid(plotHeight, &svg);
    const size_t labelEvery = std::max<size_t>(1, (n + 11) / 12);
    for (size_t i = 0; i < n; ++i) {
        const YieldBucket& bucket = overview.buckets[i];
        const double x = kLeft + slot * static_cast<double>(i) + (slot - barWidth) / 2;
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
    constexpr int kRow = 26, kLabel = 240, kRight = 60;
    const int height = kRow * static_cast<int>(pareto.size()) + 8;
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
