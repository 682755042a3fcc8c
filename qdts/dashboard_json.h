// The dashboard's data as JSON (the /api/ answers): the same numbers as its
// pages. Written out with JsonText (qdts/report.h).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/live_stations.h"
#include "qdts/records.h"

namespace qdts {

nlohmann::json OverviewJson(const Overview& overview);
nlohmann::json UnitJson(const UnitHistory& unit);
nlohmann::json StationsJson(const std::vector<StationSummary>& stations);
// The stations' figures of a period, times UTC.
nlohmann::json StationYieldsJson(const std::vector<StationYield>& stations, int64_t fromMs,
                                 int64_t toMs, const std::string& zone);
// The connections open now.
nlohmann::json LiveJson(const std::vector<LiveStation>& live, int64_t nowMs);

// The same as CSV (one header line), times in the zone with their offset.
std::string OverviewCsv(const Overview& overview);
std::string StationYieldsCsv(const std::vector<StationYield>& stations, const std::string& zone);
std::string LiveCsv(const std::vector<LiveStation>& live, const std::string& zone);

}  // namespace qdts
