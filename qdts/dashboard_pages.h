// The dashboard's pages as HTML text. Everything stored came from stations and
// units, and every query value from a browser: all of it is written through
// Html (qdts/html.h), which escapes it wherever it appears (element text and
// attribute values). The charts are SVG drawn on the server
// (qdts/dashboard_charts.h), so the pages need no script at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/live_stations.h"
#include "qdts/measurement_queries.h"
#include "qdts/records.h"

namespace qdts {

// The period an overview page shows, with what its form said.
struct PeriodView {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool hourly = true;
    std::string zone;  // the line's time zone (empty: UTC)
};

// valuesLeftPanel: the markup of the serials and MACs left (ValuesLeftPanel),
// shown below the summary cards as it is.
std::string OverviewPage(const Overview& overview, const PeriodView& period,
                         const std::string& valuesLeftPanel = "");
std::string UnitPage(const UnitHistory& unit, const std::string& zone = "");
// The search form, the stations that uploaded and (when a station was chosen)
// its newest runs.
std::string SearchPage(const std::string& serialText, const std::string& program,
                       const std::string& address, const std::vector<StationSummary>& stations,
                       const std::vector<RunSummary>* runs, const std::string& zone = "");
// The live view reloads itself this often.
constexpr int kLiveRefreshSeconds = 5;
// The stations' figures of the period and the connections open now.
std::string StationsPage(const std::vector<StationYield>& stations, const PeriodView& period,
                         const std::vector<LiveStation>& live, int64_t nowMs);
// The connections open now; the page reloads itself.
std::string LivePage(const std::vector<LiveStation>& live, const std::string& zone, int64_t nowMs);
std::string ErrorPage(int status, const std::string& message);

// The overview's panel of measurements drifting on a station ("<measurement>
// on station <address> drifting since <local time>"), each linked to its
// chart; nothing when none drifts.
std::string DriftPanel(const std::vector<DriftFlag>& flags, const PeriodView& period);
// Every measurement of the period with count, mean and Cpk; per station
// unless one station is chosen.
std::string MeasurementsPage(const std::vector<MeasurementSummary>& list, const PeriodView& period,
                             const std::string& station);
// One measurement: control chart, histogram, Cpk and the run rules that
// fired, and a table per station.
std::string MeasurementPage(const std::string& name, const std::string& station,
                            const std::vector<MeasurementPoint>& points,
                            const std::vector<MeasurementSummary>& perStation,
                            const PeriodView& period);

}  // namespace qdts
