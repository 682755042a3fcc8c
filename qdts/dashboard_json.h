// The dashboard's data as JSON (the /api/ answers): the same numbers as its
// pages. Written out with JsonText (qdts/report.h).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/live_stations.h"
#include "qdts/measurement_queries.h"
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

// The measurements of a period (one entry per name, or per name and station).
nlohmann::json MeasurementsJson(const std::vector<MeasurementSummary>& list, int64_t fromMs,
                                int64_t toMs, const std::string& zone, const std::string& station);
std::string MeasurementsCsv(const std::vector<MeasurementSummary>& list);
// One measurement: its figures, each station's, and every point in time order.
nlohmann::json MeasurementJson(const std::string& name, const std::string& station,
                               const std::vector<MeasurementPoint>& points,
                               const std::vector<MeasurementSummary>& perStation, int64_t fromMs,
                               int64_t toMs, const std::string& zone);
// The measurements drifting on a station (the overview's "drift").
nlohmann::json DriftJson(const std::vector<DriftFlag>& flags);
std::string MeasurementCsv(const std::string& name, const std::vector<MeasurementPoint>& points,
                           const std::string& zone);

}  // namespace qdts
