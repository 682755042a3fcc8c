#include "qdts/dashboard_queries.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "qdts/local_time.h"

namespace qdts {

namespace {

// More buckets than this is a bad request rather than a chart.
constexpr int64_t kMaxBuckets = 2000;
constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;
// The test time figures of a station: median and p90, by nearest rank.
constexpr int kMedianPercent = 50;
constexpr int kP90Percent = 90;

// Rows that count as failures: neither "Passed" nor "Skipped". The result
// words are the code's own constants, written into the statement (not bound)
// so that the planners use the index of the rows that did not pass, whose
// condition names "Passed".
constexpr const char* kFailedRow = "r.result <> 'Passed' AND r.result <> 'Skipped'";

// The summaries' results runs of [fromMs, toMs) (bound), with the given
// columns and those the counting statements share: passed, and first (the
// unit's first run on its program and verb; a unit of its own always).
std::string PeriodRuns(const std::string& columns) {
    return std::string("SELECT ") + columns + ", passed, CASE WHEN first_run = 1 OR " +
           UnitOfItsOwnSql() +
           " THEN 1 ELSE 0 END AS first FROM run_facts WHERE received_ms >= ? AND"
           " received_ms < ? AND verb <> '" +
           kCalibrationVerb + "'";
}

// 1 when the time in column (a next run's) lies in [fromMs, toMs) (bound).
std::string InPeriod(const std::string& column) {
    return "CASE WHEN " + column + " >= ? AND " + column + " < ? THEN 1 ELSE 0 END";
}

// The index of the bucket of starts[lo, hi) that holds the time in column, as
// nested comparisons (a binary search per row); the caller knows the time
// lies in [starts[lo], the end of bucket hi - 1).
std::string BucketOf(const std::string& column, const std::vector<int64_t>& starts, size_t lo,
                     size_t hi) {
    if (hi - lo <= 1) return std::to_string(lo);
    const size_t mid = lo + (hi - lo) / 2;
    return "CASE WHEN " + column + " < " + std::to_string(starts[mid]) + " THEN " +
           BucketOf(column, starts, lo, mid) + " ELSE " + BucketOf(column, starts, mid, hi) +
           " END";
}

YieldCounts& operator+=(YieldCounts& sum, const YieldCounts& part) {
    sum.runs += part.runs;
    sum.runsPassed += part.runsPassed;
    sum.unitsTested += part.unitsTested;
    sum.unitsPassed += part.unitsPassed;
    sum.firstRuns += part.firstRuns;
    sum.firstPassed += part.firstPassed;
    return sum;
}

// The counts of the run columns: runs, passed, first, first passed.
constexpr const char* kRunSums =
    "COUNT(*), SUM(passed), SUM(first), SUM(CASE WHEN first = 1 AND passed = 1 THEN 1 ELSE 0 "
    "END)";

// The units (last runs) and units passed of a column that is 1 for a run
// that is not its unit's last of the group.
std::string UnitSums(const std::string& notLast) {
    return "SUM(CASE WHEN " + notLast + " THEN 0 ELSE 1 END), SUM(CASE WHEN " + notLast +
           " THEN 0 ELSE passed END)";
}

YieldCounts RunCountsOf(const SqlRow& row, size_t at) {
    YieldCounts counts;
    counts.runs = CellInt(row[at]);
    counts.runsPassed = CellInt(row[at + 1]);
    counts.firstRuns = CellInt(row[at + 2]);
    counts.firstPassed = CellInt(row[at + 3]);
    return counts;
}

bool QueryPareto(Db* db, int64_t fromMs, int64_t toMs, size_t maxCauses, size_t maxDetails,
                 std::vector<FailureCause>* pareto, std::string* error) {
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT test_name, detail, COUNT(*) FROM run_failures"
                  " WHERE received_ms >= ? AND received_ms < ? GROUP BY test_name, detail",
                  {SqlValue::Int(fromMs), SqlValue::Int(toMs)}, &rows, error)) {
        return false;
    }
    std::map<std::string, FailureCause> causes;
    for (const SqlRow& row : rows) {
        FailureCause& cause = causes[CellText(row[0])];
        cause.test = CellText(row[0]);
        const int64_t count = CellInt(row[2]);
        cause.count += count;
        cause.details.push_back(FailureDetail{CellText(row[1]), count});
    }
    pareto->clear();
    for (auto& entry : causes) {
        FailureCause& cause = entry.second;
        std::sort(cause.details.begin(), cause.details.end(),
                  [](const FailureDetail& a, const FailureDetail& b) {
                      return a.count != b.count ? a.count > b.count : a.detail < b.detail;
                  });
        if (cause.details.size() > maxDetails) cause.details.resize(maxDetails);
        pareto->push_back(std::move(cause));
    }
    // Most failures first; equal counts by name, so that the order is stable.
    std::stable_sort(
        pareto->begin(), pareto->end(),
        [](const FailureCause& a, const FailureCause& b) { return a.count > b.count; });
    if (pareto->size() > maxCauses) pareto->resize(maxCauses);
    return true;
}

}  // namespace

bool QueryOverview(Db* db, int64_t fromMs, int64_t toMs, bool hourly, const std::string& zone,
                   size_t maxCauses, size_t maxDetails, Overview* overview, std::string* error) {
    *overview = Overview{};
    const int64_t bucketMs = hourly ? kHourMs : kDayMs;
    // An hour or a day more than the nominal count allows for the days with
    // 25 hours.
    if (toMs <= fromMs || (toMs - fromMs) / bucketMs >= kMaxBuckets) {
        *error = "the period must be non-empty and hold at most " + std::to_string(kMaxBuckets) +
                 " buckets";
        return false;
    }
    overview->fromMs = fromMs;
    overview->toMs = toMs;
    overview->bucketMs = bucketMs;
    overview->zone = zone;
    const std::vector<int64_t> starts = LocalBucketStarts(zone, fromMs, toMs, hourly);
    const size_t bucketCount = starts.size();

    // One pass over the period's runs, counted per bucket, program and verb;
    // the units of a bucket, of the period and of a program in the period are
    // the runs whose unit's next run (any program, or the same program) lies
    // in another bucket or outside the period.
    const std::string runs = PeriodRuns(
        "program, verb, " + BucketOf("received_ms", starts, 0, bucketCount) +
        " AS bucket, CASE WHEN next_unit_ms >= ? AND next_unit_ms < ? THEN " +
        BucketOf("next_unit_ms", starts, 0, bucketCount) + " ELSE -1 END AS next_bucket, " +
        InPeriod("next_program_ms") + " AS next_program_in");
    const std::string sql = std::string("SELECT bucket, program, verb, ") + kRunSums + ", " +
                            UnitSums("next_bucket = bucket") + ", " + UnitSums("next_bucket >= 0") +
                            ", " + UnitSums("next_program_in = 1") + " FROM (" + runs +
                            ") period GROUP BY bucket, program, verb";
    const SqlValue from = SqlValue::Int(fromMs);
    const SqlValue to = SqlValue::Int(toMs);
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    std::vector<SqlRow> rows;
    if (!db->Exec(sql, {from, to, from, to, from, to}, &rows, error)) return false;
    std::vector<YieldCounts> buckets(bucketCount);
    std::map<std::pair<std::string, std::string>, YieldCounts> programs;
    for (const SqlRow& row : rows) {
        const int64_t bucket = CellInt(row[0]);
        if (bucket < 0 || static_cast<size_t>(bucket) >= bucketCount) continue;
        YieldCounts counts = RunCountsOf(row, 3);
        counts.unitsTested = CellInt(row[7]);
        counts.unitsPassed = CellInt(row[8]);
        buckets[static_cast<size_t>(bucket)] += counts;
        counts.unitsTested = CellInt(row[9]);
        counts.unitsPassed = CellInt(row[10]);
        overview->total += counts;
        counts.unitsTested = CellInt(row[11]);
        counts.unitsPassed = CellInt(row[12]);
        programs[{CellText(row[1]), CellText(row[2])}] += counts;
    }
    for (const auto& program : programs) {
        overview->programs.push_back(
            ProgramYield{program.first.first, program.first.second, program.second});
    }
    for (size_t i = 0; i < bucketCount; ++i) {
        overview->buckets.push_back(YieldBucket{starts[i], buckets[i]});
    }

    if (!QueryPareto(db, fromMs, toMs, maxCauses, maxDetails, &overview->pareto, error)) {
        return false;
    }
    rows.clear();
    if (!db->Exec("SELECT COUNT(*) FROM run_facts WHERE received_ms >= ? AND received_ms < ?"
                  " AND verb = ?",
                  {from, to, SqlValue::Text(kCalibrationVerb)}, &rows, error)) {
        return false;
    }
    overview->calibrationUploads = rows.empty() ? 0 : CellInt(rows[0][0]);
    return transaction.Commit(error);
}

int64_t NearestRank(int64_t count, int percent) {
    return (percent * count + 99) / 100;
}

namespace {

// The value at the nearest rank of percent among values (reordered); -1
// when there are none.
int64_t ValueAtRank(std::vector<int64_t>* values, int percent) {
    if (values->empty()) return -1;
    const int64_t rank =
        std::max<int64_t>(1, NearestRank(static_cast<int64_t>(values->size()), percent));
    const auto at = values->begin() + (rank - 1);
    std::nth_element(values->begin(), at, values->end());
    return *at;
}

}  // namespace

bool QueryStationYields(Db* db, int64_t fromMs, int64_t toMs, std::vector<StationYield>* stations,
                        std::string* error) {
    stations->clear();
    const std::string timed = "hello_ms IS NOT NULL AND hello_ms <= received_ms";
    const std::string runs =
        PeriodRuns("station_address, jig_code, program, received_ms, " +
                   InPeriod("next_station_ms") + " AS next_station_in, CASE WHEN " + timed +
                   " THEN hello_ms ELSE received_ms END AS began, CASE WHEN " + timed +
                   " THEN 1 ELSE 0 END AS timed");
    const std::string sql = std::string("SELECT station_address, jig_code, program, ") + kRunSums +
                            ", " + UnitSums("next_station_in = 1") +
                            ", MIN(began), MAX(received_ms), SUM(timed) FROM (" + runs +
                            ") period GROUP BY station_address, jig_code, program"
                            " ORDER BY station_address, jig_code, program";
    // Each station's test times (a hello after its upload, a clock stepped
    // back, is no test time), ranked here: a sort in the database per station
    // costs more than reading the narrow rows.
    const std::string times =
        "SELECT station_address, jig_code, program, received_ms - hello_ms"
        " FROM run_facts WHERE received_ms >= ? AND received_ms < ? AND"
        " verb <> '" +
        std::string(kCalibrationVerb) + "' AND " + timed;
    const SqlValue from = SqlValue::Int(fromMs);
    const SqlValue to = SqlValue::Int(toMs);
    std::vector<SqlRow> rows;
    std::vector<SqlRow> timeRows;
    {
        Transaction transaction(db);
        if (!transaction.BeginRead(error) || !db->Exec(sql, {from, to, from, to}, &rows, error) ||
            !db->Exec(times, {from, to}, &timeRows, error) || !transaction.Commit(error)) {
            return false;
        }
    }
    std::map<std::tuple<std::string, uint32_t, std::string>, size_t> index;
    for (const SqlRow& row : rows) {
        StationYield station;
        station.address = CellText(row[0]);
        station.jigCode = static_cast<uint32_t>(CellInt(row[1]));
        station.program = CellText(row[2]);
        station.counts = RunCountsOf(row, 3);
        station.counts.unitsTested = CellInt(row[7]);
        station.counts.unitsPassed = CellInt(row[8]);
        const int64_t firstMs = CellInt(row[9]);
        station.lastSeenMs = CellInt(row[10]);
        station.timedRuns = CellInt(row[11]);
        const double hours =
            std::max(1.0, static_cast<double>(station.lastSeenMs - firstMs) / kHourMs);
        station.unitsPerHour = static_cast<double>(station.counts.unitsTested) / hours;
        index[std::make_tuple(station.address, station.jigCode, station.program)] =
            stations->size();
        stations->push_back(std::move(station));
    }
    std::vector<std::vector<int64_t>> testMs(stations->size());
    for (const SqlRow& row : timeRows) {
        const auto found = index.find(std::make_tuple(
            CellText(row[0]), static_cast<uint32_t>(CellInt(row[1])), CellText(row[2])));
        if (found != index.end()) testMs[found->second].push_back(CellInt(row[3]));
    }
    for (size_t i = 0; i < stations->size(); ++i) {
        (*stations)[i].medianTestMs = ValueAtRank(&testMs[i], kMedianPercent);
        (*stations)[i].p90TestMs = ValueAtRank(&testMs[i], kP90Percent);
    }
    return true;
}

bool QueryStations(Db* db, std::vector<StationSummary>* stations, std::string* error) {
    stations->clear();
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT station_address, program, version, jig_code, SUM(uploads),"
                  " MAX(last_ms) FROM station_uploads"
                  " GROUP BY station_address, program, version, jig_code"
                  " ORDER BY MAX(last_ms) DESC",
                  {}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        StationSummary station;
        station.station.address = CellText(row[0]);
        station.station.program = CellText(row[1]);
        station.station.version = CellText(row[2]);
        station.station.jigCode = static_cast<uint32_t>(CellInt(row[3]));
        station.runs = CellInt(row[4]);
        station.lastMs = CellInt(row[5]);
        stations->push_back(std::move(station));
    }
    return true;
}

bool QueryRecentRuns(Db* db, const std::string& program, const std::string& address, size_t limit,
                     std::vector<RunSummary>* runs, std::string* error) {
    runs->clear();
    std::string where;
    std::vector<SqlValue> params;
    if (!program.empty()) {
        where += " AND program = ?";
        params.push_back(SqlValue::Text(program));
    }
    if (!address.empty()) {
        where += " AND station_address = ?";
        params.push_back(SqlValue::Text(address));
    }
    params.push_back(SqlValue::Int(static_cast<int64_t>(limit)));
    std::vector<SqlRow> rows;
    if (!db->Exec(std::string("SELECT runs.id, runs.serial, runs.verb, runs.received_ms,"
                              " runs.station_address, runs.program, runs.version, runs.jig_code,"
                              " COUNT(r.run_id),"
                              " SUM(CASE WHEN r.result <> 'Passed' THEN 1 ELSE 0 END),"
                              " SUM(CASE WHEN ") +
                      kFailedRow +
                      " THEN 1 ELSE 0 END)"
                      " FROM runs LEFT JOIN run_rows r ON r.run_id = runs.id"
                      " WHERE runs.id IN (SELECT id FROM runs WHERE 1 = 1" +
                      where +
                      " ORDER BY id DESC LIMIT ?)"
                      " GROUP BY runs.id, runs.serial, runs.verb, runs.received_ms,"
                      " runs.station_address, runs.program, runs.version, runs.jig_code"
                      " ORDER BY runs.id DESC",
                  params, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        RunSummary run;
        run.id = CellInt(row[0]);
        run.serial = static_cast<uint64_t>(CellInt(row[1]));
        run.verb = CellText(row[2]);
        run.receivedMs = CellInt(row[3]);
        run.station.address = CellText(row[4]);
        run.station.program = CellText(row[5]);
        run.station.version = CellText(row[6]);
        run.station.jigCode = static_cast<uint32_t>(CellInt(row[7]));
        run.rows = CellInt(row[8]);
        run.failedRows = CellInt(row[10]);
        run.passed = run.verb != kCalibrationVerb && run.rows > 0 && CellInt(row[9]) == 0;
        runs->push_back(std::move(run));
    }
    return true;
}

}  // namespace qdts
