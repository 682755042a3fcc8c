#include "qdts/dashboard_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "qdts/local_time.h"

namespace qdts {

namespace {

constexpr const char* kCalibrationVerb = "cal";
// Counting keys of the runs without a serial number: above every real serial
// (the protocol's serials have at most 16 hexadecimal digits but are stored as
// signed 64-bit numbers).
constexpr uint64_t kUnserialisedKey = 1ULL << 63;
// The serial a unit reports before it was given one of its own: the station's
// default (serial 0 is a unit that failed before it got any).
constexpr uint64_t kDefaultUnitSerial = 450010000;
// More buckets than this is a bad request rather than a chart.
constexpr int64_t kMaxBuckets = 2000;
constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;

// Counts of one group of runs (a program, a bucket, the whole period).
class YieldAccumulator {
  public:
    void Add(uint64_t serial, bool passed, bool first) {
        ++counts_.runs;
        counts_.runsPassed += passed;
        counts_.firstRuns += first;
        counts_.firstPassed += first && passed;
        lastPassed_[serial] = passed;  // runs come in the order received
    }
    YieldCounts Finish() const {
        YieldCounts counts = counts_;
        counts.unitsTested = static_cast<int64_t>(lastPassed_.size());
        for (const auto& unit : lastPassed_) counts.unitsPassed += unit.second;
        return counts;
    }

  private:
    YieldCounts counts_;
    std::unordered_map<uint64_t, bool> lastPassed_;
};

// Rows that count as failures: neither "Passed" nor "Skipped". The result
// words are the code's own constants, written into the statement (not bound)
// so that the planners use the index of the rows that did not pass, whose
// condition names "Passed".
constexpr const char* kFailedRow = "r.result <> 'Passed' AND r.result <> 'Skipped'";

// A results run of a period, as the yield figures count it.
struct ResultRun {
    int64_t id = 0;
    uint64_t unitKey = 0;  // the serial; runs without one each have a key of their own
    std::string verb;
    int64_t receivedMs = 0;
    StationInfo station;  // with the hello time of its connection (0: not known)
    bool passed = false;
    bool first = false;  // the unit's first run on its program with its verb, ever
};

// The results runs received in [fromMs, toMs), in the order received: from
// the uploads' summaries (run_facts, kept with each upload), whose rows lie in
// time order, so that a period reads only its own narrow rows.
bool ReadResultRuns(Db* db, int64_t fromMs, int64_t toMs, std::vector<ResultRun>* runs,
                    std::string* error) {
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT serial, program, received_ms, passed, first_run, verb,"
                  " station_address, jig_code, hello_ms, run_id FROM run_facts"
                  " WHERE received_ms >= ? AND received_ms < ? AND verb <> ?",
                  {SqlValue::Int(fromMs), SqlValue::Int(toMs), SqlValue::Text(kCalibrationVerb)},
                  &rows, error)) {
        return false;
    }
    runs->clear();
    runs->reserve(rows.size());
    for (const SqlRow& row : rows) {
        ResultRun run;
        run.unitKey = static_cast<uint64_t>(CellInt(row[0]));
        run.station.program = CellText(row[1]);
        run.receivedMs = CellInt(row[2]);
        run.passed = CellInt(row[3]) != 0;
        run.first = CellInt(row[4]) != 0;
        run.verb = CellText(row[5]);
        run.station.address = CellText(row[6]);
        run.station.jigCode = static_cast<uint32_t>(CellInt(row[7]));
        run.station.helloMs = row[8] ? CellInt(row[8]) : 0;
        run.id = CellInt(row[9]);
        runs->push_back(std::move(run));
    }
    // In the order received: the summaries lie in time order, which is the
    // order of the ids unless a clock was set back.
    std::stable_sort(runs->begin(), runs->end(),
                     [](const ResultRun& a, const ResultRun& b) { return a.id < b.id; });
    uint64_t unserialised = 0;
    for (ResultRun& run : *runs) {
        if (run.unitKey == 0 || run.unitKey == kDefaultUnitSerial) {
            // Serial 0 (a unit that failed before it got its serial number) or
            // the default serial (one that never got its own): each such run is
            // a unit of its own (and its first run), not one unit tested over
            // and over.
            run.unitKey = kUnserialisedKey + unserialised++;
            run.first = true;
        }
    }
    return true;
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

    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    std::vector<ResultRun> runs;
    if (!ReadResultRuns(db, fromMs, toMs, &runs, error)) return false;
    YieldAccumulator total;
    std::map<std::pair<std::string, std::string>, YieldAccumulator> programs;
    std::vector<YieldAccumulator> buckets(bucketCount);
    for (const ResultRun& run : runs) {
        total.Add(run.unitKey, run.passed, run.first);
        programs[{run.station.program, run.verb}].Add(run.unitKey, run.passed, run.first);
        const auto after = std::upper_bound(starts.begin(), starts.end(), run.receivedMs);
        buckets[static_cast<size_t>(after - starts.begin()) - 1].Add(run.unitKey, run.passed,
                                                                     run.first);
    }
    overview->total = total.Finish();
    for (const auto& program : programs) {
        overview->programs.push_back(
            ProgramYield{program.first.first, program.first.second, program.second.Finish()});
    }
    for (size_t i = 0; i < bucketCount; ++i) {
        overview->buckets.push_back(YieldBucket{starts[i], buckets[i].Finish()});
    }

    if (!QueryPareto(db, fromMs, toMs, maxCauses, maxDetails, &overview->pareto, error)) {
        return false;
    }
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT COUNT(*) FROM run_facts WHERE received_ms >= ? AND received_ms < ?"
                  " AND verb = ?",
                  {SqlValue::Int(fromMs), SqlValue::Int(toMs), SqlValue::Text(kCalibrationVerb)},
                  &rows, error)) {
        return false;
    }
    overview->calibrationUploads = rows.empty() ? 0 : CellInt(rows[0][0]);
    return transaction.Commit(error);
}

int64_t NearestRankPercentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

bool QueryStationYields(Db* db, int64_t fromMs, int64_t toMs, std::vector<StationYield>* stations,
                        std::string* error) {
    stations->clear();
    std::vector<ResultRun> runs;
    {
        Transaction transaction(db);
        if (!transaction.BeginRead(error) || !ReadResultRuns(db, fromMs, toMs, &runs, error)) {
            return false;
        }
    }
    struct Group {
        YieldAccumulator yield;
        std::vector<int64_t> testMs;
        int64_t firstMs = 0;
        int64_t lastMs = 0;
    };
    std::map<std::tuple<std::string, uint32_t, std::string>, Group> groups;
    for (const ResultRun& run : runs) {
        Group& group =
            groups[std::make_tuple(run.station.address, run.station.jigCode, run.station.program)];
        group.yield.Add(run.unitKey, run.passed, run.first);
        // A hello after the upload (a clock stepped back) is no test time.
        const bool timed = run.station.helloMs != 0 && run.station.helloMs <= run.receivedMs;
        if (timed) group.testMs.push_back(run.receivedMs - run.station.helloMs);
        const int64_t began = timed ? run.station.helloMs : run.receivedMs;
        if (group.firstMs == 0 || began < group.firstMs) group.firstMs = began;
        group.lastMs = std::max(group.lastMs, run.receivedMs);
    }
    for (const auto& entry : groups) {
        const Group& group = entry.second;
        StationYield station;
        station.address = std::get<0>(entry.first);
        station.jigCode = std::get<1>(entry.first);
        station.program = std::get<2>(entry.first);
        station.counts = group.yield.Finish();
        const double hours =
            std::max(1.0, static_cast<double>(group.lastMs - group.firstMs) / kHourMs);
        station.unitsPerHour = static_cast<double>(station.counts.unitsTested) / hours;
        station.timedRuns = static_cast<int64_t>(group.testMs.size());
        station.medianTestMs = NearestRankPercentile(group.testMs, 0.5);
        station.p90TestMs = NearestRankPercentile(group.testMs, 0.9);
        station.lastSeenMs = group.lastMs;
        stations->push_back(std::move(station));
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
