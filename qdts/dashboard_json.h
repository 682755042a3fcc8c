// The dashboard's data as JSON (the /api/ answers): the same numbers as its
// pages. Written out with JsonText (qdts/report.h).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/records.h"

namespace qdts {

nlohmann::json OverviewJson(const Overview& overview);
nlohmann::json UnitJson(const UnitHistory& unit);
nlohmann::json StationsJson(const std::vector<StationSummary>& stations);

}  // namespace qdts
