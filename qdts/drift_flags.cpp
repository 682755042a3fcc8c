/*
 * Keeps each time window's points grouped by name and station, with the flag the SPC rules last
 * gave each series. Flags reads inside one read transaction: either the whole window or only the
 * newer runs. It then checks a COUNT of stored points against those held, and reads the window
 * again whole when they differ. Any failure empties the window.
 */
#include "qdts/drift_flags.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "qdts/spc.h"

namespace qdts {

DriftCache::DriftCache(size_t windows, int64_t idMargin)
    : capacity_(std::max<size_t>(1, windows)), idMargin_(std::max<int64_t>(0, idMargin)) {}

DriftCache::Window* DriftCache::WindowFor(int64_t fromMs, int64_t toMs) {
    ++uses_;
    for (Window& window : windows_) {
        if (window.fromMs == fromMs && window.toMs == toMs) {
            window.lastUse = uses_;
            return &window;
        }
    }
    // Drops the window with the smallest lastUse; erase and emplace_back move elements, so a
    // returned pointer lasts only until the next call.
    if (windows_.size() >= capacity_) {
        const auto oldest = std::min_element(
            windows_.begin(), windows_.end(),
            [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
        windows_.erase(oldest);
    }
    windows_.emplace_back();
    Window& window = windows_.back();
    window.fromMs = fromMs;
    window.toMs = toMs;
    window.lastUse = uses_;
    return &window;
}

bool DriftCache::Read(Db* db, Window* window, int64_t afterRunId, std::string* error) {
    // The whole window by time; later only the runs above afterRunId, by the
    // runs' key (the unary plus keeps SQLite off the index of times there).
    std::string sql =
        "SELECT run_id, position, serial, station_address, received_ms, value, name"
        " FROM measurements WHERE ";
    std::vector<SqlValue> params;
    // With 500 held and a margin of 100, afterRunId is 400: runs 401 and up are read, and the ones
    // already held are skipped below.
    if (afterRunId > 0) {
        sql += "run_id > ? AND +received_ms >= ? AND +received_ms < ?";
        params.push_back(SqlValue::Int(afterRunId));
    } else {
        sql += "received_ms >= ? AND received_ms < ?";
    }
    params.push_back(SqlValue::Int(window->fromMs));
    params.push_back(SqlValue::Int(window->toMs));
    std::vector<SqlRow> rows;
    if (!db->Exec(sql, params, &rows, error)) return false;
    std::set<std::pair<std::string, std::string>> touched;
    std::unordered_set<int64_t> added;
    for (const SqlRow& row : rows) {
        Point p;
        p.runId = CellInt(row[0]);
        // New run ids go into runs only after the loop, so every row of a new run passes this
        // check, not just its first.
        if (window->runs.count(p.runId) != 0) continue;  // held already
        added.insert(p.runId);
        p.position = CellInt(row[1]);
        p.serial = static_cast<uint64_t>(CellInt(row[2]));
        p.receivedMs = CellInt(row[4]);
        p.value = row[5] ? std::strtod(row[5]->c_str(), nullptr) : 0.0;
        std::pair<std::string, std::string> key(CellText(row[6]), CellText(row[3]));
        window->series[key].points.push_back(p);
        touched.insert(std::move(key));
        window->maxRunId = std::max(window->maxRunId, p.runId);
        ++window->count;
    }
    window->runs.insert(added.begin(), added.end());
    for (const auto& key : touched) {
        Series& series = window->series[key];
        // Points sort by time, then run, then position; the values' indices match the points, so a
        // hit's first index picks its point.
        std::stable_sort(series.points.begin(), series.points.end(),
                         [](const Point& a, const Point& b) {
                             return std::tie(a.receivedMs, a.runId, a.position) <
                                    std::tie(b.receivedMs, b.runId, b.position);
                         });
        std::vector<double> values;
        values.reserve(series.points.size());
        for (const Point& p : series.points) values.push_back(p.value);
        // The limits come from the series' own values, so the whole series is judged again.
        const std::vector<RuleHit> hits = FirstRuleHits(values, IndividualsLimits(values));
        series.flag.reset();
        if (hits.empty()) continue;
        // The pattern that began first says since when.
        const RuleHit earliest =
            *std::min_element(hits.begin(), hits.end(),
                              [](const RuleHit& a, const RuleHit& b) { return a.first < b.first; });
        const Point& since = series.points[earliest.first];
        series.flag =
            DriftFlag{key.first, key.second, earliest.rule, since.receivedMs, since.serial};
    }
    return true;
}

bool DriftCache::Flags(Db* db, int64_t fromMs, int64_t toMs, std::vector<DriftFlag>* flags,
                       std::string* error) {
    flags->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    Window* window = WindowFor(fromMs, toMs);
    const auto forget = [&] {
        window->series.clear();
        window->runs.clear();
        window->maxRunId = 0;
        window->count = 0;
    };
    Transaction transaction(db);
    bool ok = transaction.BeginRead(error);
    if (ok && window->maxRunId > 0) {
        // With a held maximum at or below the margin, the max with 1 still leaves afterRunId
        // positive, so the incremental query is kept.
        ok = Read(db, window, std::max<int64_t>(1, window->maxRunId - idMargin_), error);
    } else if (ok) {
        ok = Read(db, window, 0, error);
    }
    std::vector<SqlRow> rows;
    ok = ok && db->Exec(
                   "SELECT COUNT(*) FROM measurements WHERE received_ms >= ? AND"
                   " received_ms < ?",
                   {SqlValue::Int(fromMs), SqlValue::Int(toMs)}, &rows, error);
    // Deleted points, or runs below the margin, make the counts differ; a whole reread within the
    // same transaction makes the flags match one view.
    if (ok && (rows.empty() || CellInt(rows[0][0]) != window->count)) {
        // Points the runs read since did not bring (or a window changed
        // otherwise): the window again, whole.
        forget();
        ok = Read(db, window, 0, error);
    }
    ok = ok && transaction.Commit(error);
    if (!ok) {
        forget();
        return false;
    }
    for (const auto& entry : window->series) {
        if (entry.second.flag) flags->push_back(*entry.second.flag);
    }
    return true;
}

bool QueryDriftFlags(Db* db, int64_t fromMs, int64_t toMs, std::vector<DriftFlag>* flags,
                     std::string* error) {
    // A single-window cache used once, so it always reads the window whole.
    DriftCache once(1);
    return once.Flags(db, fromMs, toMs, flags, error);
}

}  // namespace qdts
