// The overview's charts, drawn as SVG inside the page (the pages run no
// script): first-pass yield per bucket, failures by test name, and a
// measurement's control chart and histogram.
#pragma once

#include <string>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/html.h"
#include "qdts/measurement_queries.h"

namespace qdts {

// One bar per bucket, passed units from below and failed ones above; nothing
// when the overview has no buckets.
Html YieldChart(const Overview& overview, bool hourly);
// One bar per test name, longest first; a note when nothing failed.
Html ParetoChart(const std::vector<FailureCause>& pareto);

// One measurement's individuals chart in time order: its points joined, the
// centre line and the 3-sigma limits, the stated limits where there are any,
// and the points beyond the control limits marked.
Html ControlChart(const std::vector<MeasurementPoint>& points, const SeriesStats& stats,
                  const std::string& zone);
// The histogram of the points with the stated limits drawn.
Html HistogramChart(const std::vector<MeasurementPoint>& points, const SeriesStats& stats);

}  // namespace qdts
