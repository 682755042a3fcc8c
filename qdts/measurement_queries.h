// Read-only queries of the measurements table (qdts/measurement_rows.h) for
// the dashboard: one measurement's points over a period, of every station or
// of one, and the summaries and drift flags of every measurement of a period.
// Each runs in one read snapshot with bound parameters. Times are UTC
// milliseconds; ranges are [fromMs, toMs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qdts/db.h"
#include "qdts/spc.h"

namespace qdts {

struct MeasurementPoint {
    int64_t runId = 0;
    uint64_t serial = 0;
    std::string station;  // the uploading station's address
    int64_t receivedMs = 0;
    double value = 0;
    std::string unit;
    std::optional<double> low;
    std::optional<double> high;
};

// The points of measurement name in time order (received, then run), of one
// station or (station empty) of all. Reads the index (name, received_ms), or
// (name, station_address, received_ms) for one station.
bool QueryMeasurementPoints(Db* db, const std::string& name, const std::string& station,
                            int64_t fromMs, int64_t toMs, std::vector<MeasurementPoint>* points,
                            std::string* error);

// The figures of one series of points (time order): count, mean, control
// limits, Cpk against the newest point's limits, and the run rules that fired.
struct SeriesStats {
    size_t count = 0;
    std::string unit;
    std::optional<double> low;
    std::optional<double> high;
    ControlLimits limits;
    std::optional<double> cpk;
    std::vector<RuleHit> hits;
};
SeriesStats StatsOf(const std::vector<MeasurementPoint>& points);

// One measurement of a period, of one station or (station empty) all.
struct MeasurementSummary {
    std::string name;
    std::string station;
    SeriesStats stats;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
};

// Every measurement of [fromMs, toMs): per name over all stations
// (perStation false; station filters to one), or per name and station.
bool QueryMeasurementSummaries(Db* db, int64_t fromMs, int64_t toMs, bool perStation,
                               const std::string& station,
                               std::vector<MeasurementSummary>* summaries, std::string* error);

// A measurement on a station whose points of the period fire a run rule:
// drifting since the first point of the earliest pattern that fired.
struct DriftFlag {
    std::string name;
    std::string station;
    RunRule rule = RunRule::kBeyondThreeSigma;
    int64_t sinceMs = 0;
    uint64_t sinceSerial = 0;
};
// The flags of a period: see drift_flags.h.

}  // namespace qdts
