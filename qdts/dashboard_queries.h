// Read-only summaries of the stored results for the dashboard: the overview of
// a period (counts and yield per station program, yield over time, failure
// Pareto) and the lists behind the search. Like the queries of qdts/queries.h,
// each runs in one read snapshot, binds every value it is given and never
// writes. Times are UTC milliseconds; ranges are [fromMs, toMs).
//
// A results run ("test" or "qtest" upload) passed when it has at least one row
// and every row says "Passed". A unit's first run on a station program is its
// first results upload from that program with that verb ever (not only in the
// period). A run with serial 0 (the unit failed before it got its serial
// number) counts as a unit of its own and as its first run.
//
// The figures of a period are counted in the database from the uploads'
// summaries that each upload keeps (run_facts, run_failures, station_uploads;
// see RebuildRunSummaries in store.h), one row per run, so they are those of
// the stored runs and rows exactly. A unit counts once in a group (a bucket,
// a program, a station, the period): at its last run there, the one whose
// link to the unit's next run points past the group's end. Only a clock set
// back across a period's edge between two runs of a unit could count it twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdts/db.h"
#include "qdts/records.h"

namespace qdts {

struct YieldCounts {
    int64_t runs = 0;
    int64_t runsPassed = 0;
    int64_t unitsTested = 0;  // distinct serials with a run
    int64_t unitsPassed = 0;  // of those, the ones whose last run in the period passed
    int64_t firstRuns = 0;    // units whose first run on the program lies in the period
    int64_t firstPassed = 0;  // of those, the ones whose first run passed
};

// The runs of one station program with one upload verb: the calibration
// station uploads "test", the other stations "qtest", all with one hello.
struct ProgramYield {
    std::string program;
    std::string verb;
    YieldCounts counts;
};

struct YieldBucket {
    int64_t startMs = 0;
    YieldCounts counts;  // runs and first runs received in [startMs, startMs + width)
};

struct FailureDetail {
    std::string detail;
    int64_t count = 0;
};

// One test name of the Pareto: how many rows with that name failed (any result
// but "Passed" and "Skipped") and its most common details.
struct FailureCause {
    std::string test;
    int64_t count = 0;
    std::vector<FailureDetail> details;  // most common first
};

struct Overview {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    int64_t bucketMs = 0;  // nominal: an hour or a day (local days and hours vary)
    std::string zone;      // the zone the buckets follow (empty: UTC)
    YieldCounts total;
    std::vector<ProgramYield> programs;  // by program name and verb
    std::vector<YieldBucket> buckets;    // every bucket of the period, in order
    std::vector<FailureCause> pareto;    // most failures first
    int64_t calibrationUploads = 0;
};

// The overview of [fromMs, toMs) with buckets of local hours (hourly) or
// local days of the zone (from fromMs on); at most maxCauses test names and
// maxDetails details for each.
bool QueryOverview(Db* db, int64_t fromMs, int64_t toMs, bool hourly, const std::string& zone,
                   size_t maxCauses, size_t maxDetails, Overview* overview, std::string* error);

// A results or calibration upload without its rows: for lists.
struct RunSummary {
    int64_t id = 0;
    uint64_t serial = 0;
    std::string verb;
    int64_t receivedMs = 0;
    StationInfo station;
    int64_t rows = 0;
    int64_t failedRows = 0;  // rows with any result but "Passed" and "Skipped"
    bool passed = false;     // a results run that passed
};

// A station as the uploads name it.
struct StationSummary {
    StationInfo station;
    int64_t runs = 0;
    int64_t lastMs = 0;
};

// A bench PC's results runs of a period: one per station address, jig code
// and station program.
struct StationYield {
    std::string address;
    uint32_t jigCode = 0;
    std::string program;
    YieldCounts counts;  // as the overview counts a program's runs
    // Units tested per hour from its first hello (or upload) to its last
    // upload in the period, counted as at least an hour.
    double unitsPerHour = 0;
    // Test time per unit: from the hello of its connection to its results
    // upload, over the runs whose hello time is known (timedRuns); -1: none.
    int64_t timedRuns = 0;
    int64_t medianTestMs = -1;
    int64_t p90TestMs = -1;
    int64_t lastSeenMs = 0;  // its last results upload in the period
};

// The stations' figures of [fromMs, toMs), by address, jig code and program.
bool QueryStationYields(Db* db, int64_t fromMs, int64_t toMs, std::vector<StationYield>* stations,
                        std::string* error);

// The nearest rank (1-based) of a percentile of count values: the least rank
// with at least percent of the values at or below it.
int64_t NearestRank(int64_t count, int percent);

// Every station that uploaded, most recent first.
bool QueryStations(Db* db, std::vector<StationSummary>* stations, std::string* error);

// The newest uploads (at most limit, newest first), of the given station
// program when program is not empty, and from the given station address when
// address is not empty.
bool QueryRecentRuns(Db* db, const std::string& program, const std::string& address, size_t limit,
                     std::vector<RunSummary>* runs, std::string* error);

}  // namespace qdts
