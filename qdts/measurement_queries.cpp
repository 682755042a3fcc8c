/*
 * Reads measurement rows for the dashboard and turns them into points, per-series statistics and
 * summaries. Each query builds its SQL with bound parameters and runs it inside one read
 * transaction. PointOf then converts each row to a MeasurementPoint by fixed column index. StatsOf
 * derives a series' figures from its points in time order, judging them against the newest point's
 * limits. QueryMeasurementSummaries groups a period's points with ReadSeries and applies StatsOf
 * to each group.
 */
#include "qdts/measurement_queries.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace qdts {

namespace {

// This column order fixes the row indexes PointOf reads (0 to 7); ReadSeries appends name as index
// 8.
constexpr const char* kPointColumns =
    "SELECT run_id, serial, station_address, received_ms, value, unit, low, high"
    " FROM measurements";

// A NULL cell reads as 0, and so does text that strtod cannot convert.
double CellReal(const std::optional<std::string>& cell) {
    return cell ? std::strtod(cell->c_str(), nullptr) : 0.0;
}

// Keeps NULL limits absent instead of turning them into 0.
std::optional<double> OptionalReal(const std::optional<std::string>& cell) {
    if (!cell) return std::nullopt;
    return CellReal(cell);
}

MeasurementPoint PointOf(const SqlRow& row) {
    MeasurementPoint p;
    p.runId = CellInt(row[0]);
    // Serials are stored as signed 64-bit integers; the cast restores the unsigned value bit for
    // bit.
    p.serial = static_cast<uint64_t>(CellInt(row[1]));
    p.station = CellText(row[2]);
    p.receivedMs = CellInt(row[3]);
    p.value = CellReal(row[4]);
    p.unit = CellText(row[5]);
    p.low = OptionalReal(row[6]);
    p.high = OptionalReal(row[7]);
    return p;
}

}  // namespace

bool QueryMeasurementPoints(Db* db, const std::string& name, const std::string& station,
                            int64_t fromMs, int64_t toMs, std::vector<MeasurementPoint>* points,
                            std::string* error) {
    points->clear();
    std::string sql = std::string(kPointColumns) + " WHERE name = ?";
    std::vector<SqlValue> params = {SqlValue::Text(name)};
    // An empty station adds no filter, so points of all stations are returned.
    if (!station.empty()) {
        sql += " AND station_address = ?";
        params.push_back(SqlValue::Text(station));
    }
    // Ties on received_ms are broken by run, then by the figure's position in its upload, so the
    // order is repeatable.
    sql += " AND received_ms >= ? AND received_ms < ? ORDER BY received_ms, run_id, position";
    params.push_back(SqlValue::Int(fromMs));
    params.push_back(SqlValue::Int(toMs));
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    std::vector<SqlRow> rows;
    if (!db->Exec(sql, params, &rows, error)) return false;
    points->reserve(rows.size());
    for (const SqlRow& row : rows) points->push_back(PointOf(row));
    return transaction.Commit(error);
}

SeriesStats StatsOf(const std::vector<MeasurementPoint>& points) {
    SeriesStats stats;
    stats.count = points.size();
    // count is set first, so an empty series still reports 0 while the other fields keep their
    // defaults.
    if (points.empty()) return stats;
    // The newest point states the limits the line judges by now.
    stats.unit = points.back().unit;
    stats.low = points.back().low;
    stats.high = points.back().high;
    std::vector<double> values;
    values.reserve(points.size());
    for (const MeasurementPoint& p : points) values.push_back(p.value);
    stats.limits = IndividualsLimits(values);
    // Without valid limits no Cpk or rule hits are computed, and the mean falls back to the first
    // value.
    if (!stats.limits.valid) {
        stats.limits.mean = values[0];
        return stats;
    }
    stats.cpk = Cpk(stats.limits.mean, stats.limits.sigma, stats.low, stats.high);
    stats.hits = FirstRuleHits(values, stats.limits);
    return stats;
}

namespace {

// Every point of the period grouped by name (and station), each in time order.
bool ReadSeries(
    Db* db, int64_t fromMs, int64_t toMs, bool perStation, const std::string& station,
    std::map<std::pair<std::string, std::string>, std::vector<MeasurementPoint>>* series,
    std::string* error) {
    std::string sql =
        "SELECT run_id, serial, station_address, received_ms, value, unit, low, high,"
        " name FROM measurements WHERE received_ms >= ? AND received_ms < ?";
    std::vector<SqlValue> params = {SqlValue::Int(fromMs), SqlValue::Int(toMs)};
    if (!station.empty()) {
        sql += " AND station_address = ?";
        params.push_back(SqlValue::Text(station));
    }
    sql += " ORDER BY received_ms, run_id, position";
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    std::vector<SqlRow> rows;
    if (!db->Exec(sql, params, &rows, error)) return false;
    // With perStation false, the second key part is empty, so all stations' points of a name merge
    // into one series. That series stays in time order because rows arrive sorted.
    for (const SqlRow& row : rows) {
        MeasurementPoint p = PointOf(row);
        (*series)[{CellText(row[8]), perStation ? p.station : std::string()}].push_back(
            std::move(p));
    }
    return transaction.Commit(error);
}

}  // namespace

bool QueryMeasurementSummaries(Db* db, int64_t fromMs, int64_t toMs, bool perStation,
                               const std::string& station,
                               std::vector<MeasurementSummary>* summaries, std::string* error) {
    summaries->clear();
    std::map<std::pair<std::string, std::string>, std::vector<MeasurementPoint>> series;
    if (!ReadSeries(db, fromMs, toMs, perStation, station, &series, error)) return false;
    // std::map iterates by name and then station, so summaries come out in that order. Each series
    // holds at least one point, so front and back are valid.
    for (const auto& [key, points] : series) {
        MeasurementSummary s;
        s.name = key.first;
        // Without per-station grouping, the summary carries the filter station, which is empty
        // when all stations were read.
        s.station = perStation ? key.second : station;
        s.stats = StatsOf(points);
        s.firstMs = points.front().receivedMs;
        s.lastMs = points.back().receivedMs;
        summaries->push_back(std::move(s));
    }
    return true;
}


}  // namespace qdts
