// The overview's charts, drawn as SVG inside the page (the pages run no
// script): first-pass yield per bucket, and failures by test name.
#pragma once

#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/html.h"

namespace qdts {

// One bar per bucket, passed units from below and failed ones above; nothing
// when the overview has no buckets.
Html YieldChart(const Overview& overview, bool hourly);
// One bar per test name, longest first; a note when nothing failed.
Html ParetoChart(const std::vector<FailureCause>& pareto);

}  // namespace qdts
