/*
 * Turns the dashboard's query results (yield counts, stations, live connections and measurements)
 * into JSON values and CSV text. Helpers in the unnamed namespaces build the shared pieces:
 * CountsJson and CountsCsv for a YieldCounts, StatsJson and StatsCsv for a SeriesStats. Each
 * public function adds its own keys or cells around them. JSON carries times as UTC text through
 * UtcText, while CSV times go through LocalIsoText in the given zone, and CSV text goes through
 * CsvField. A figure that does not exist becomes JSON null or an empty CSV cell, never a zero, and
 * no function keeps state between calls.
 */
#include "qdts/dashboard_json.h"

#include <cstdio>

#include "qdts/dashboard_format.h"
#include "qdts/local_time.h"
#include "qdts/report.h"

namespace qdts {

namespace {

// first_pass_yield is a fraction from 0 to 1, not a percentage: 48 first runs passed out of 50
// gives 0.96. With no first runs it is null, so nothing is divided by zero.
nlohmann::json CountsJson(const YieldCounts& c) {
    nlohmann::json j = {{"runs", c.runs},
                        {"runs_passed", c.runsPassed},
                        {"units_tested", c.unitsTested},
                        {"units_passed", c.unitsPassed},
                        {"first_runs", c.firstRuns},
                        {"first_runs_passed", c.firstPassed}};
    j["first_pass_yield"] =
        c.firstRuns > 0
            ? nlohmann::json(static_cast<double>(c.firstPassed) / static_cast<double>(c.firstRuns))
            : nlohmann::json(nullptr);
    return j;
}

// Any negative duration comes out as null; zero and above come out as the number itself.
nlohmann::json Milliseconds(int64_t ms) {
    return ms >= 0 ? nlohmann::json(ms) : nlohmann::json(nullptr);
}

// Seven cells in the order of the CSV headers from runs to first_pass_yield. The yield has four
// decimals (48 of 50 gives "0.9600") and is an empty cell when there are no first runs.
std::string CountsCsv(const YieldCounts& c) {
    std::string yield;
    if (c.firstRuns > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f",
                      static_cast<double>(c.firstPassed) / static_cast<double>(c.firstRuns));
        yield = text;
    }
    return std::to_string(c.runs) + "," + std::to_string(c.runsPassed) + "," +
           std::to_string(c.unitsTested) + "," + std::to_string(c.unitsPassed) + "," +
           std::to_string(c.firstRuns) + "," + std::to_string(c.firstPassed) + "," + yield;
}

}  // namespace

// Each bucket carries its own utc_offset from ToLocal, so a period that crosses a daylight-saving
// change shows the offset each bucket actually started in.
nlohmann::json OverviewJson(const Overview& o) {
    nlohmann::json programs = nlohmann::json::array();
    for (const ProgramYield& p : o.programs) {
        nlohmann::json entry = CountsJson(p.counts);
        entry["program"] = p.program;
        entry["verb"] = p.verb;
        programs.push_back(entry);
    }
    nlohmann::json buckets = nlohmann::json::array();
    for (const YieldBucket& b : o.buckets) {
        nlohmann::json entry = CountsJson(b.counts);
        entry["start"] = UtcText(b.startMs);
        entry["utc_offset"] = OffsetText(ToLocal(o.zone, b.startMs).offsetSeconds);
        buckets.push_back(entry);
    }
    nlohmann::json pareto = nlohmann::json::array();
    for (const FailureCause& cause : o.pareto) {
        nlohmann::json details = nlohmann::json::array();
        for (const FailureDetail& d : cause.details) {
            details.push_back({{"detail", d.detail}, {"count", d.count}});
        }
        pareto.push_back({{"test", cause.test}, {"count", cause.count}, {"details", details}});
    }
    // bucket_seconds uses integer division of bucketMs. An empty zone is reported as "UTC", but
    // ToLocal is still handed the empty zone as it stands.
    return {{"from", UtcText(o.fromMs)},
            {"to", UtcText(o.toMs)},
            {"bucket_seconds", o.bucketMs / 1000},
            {"timezone", o.zone.empty() ? "UTC" : o.zone},
            {"from_utc_offset", OffsetText(ToLocal(o.zone, o.fromMs).offsetSeconds)},
            {"total", CountsJson(o.total)},
            {"calibration_uploads", o.calibrationUploads},
            {"programs", programs},
            {"buckets", buckets},
            {"pareto", pareto}};
}

// allocation is null for a serial with no allocation record. first_upload is null while reportedMs
// is still 0, meaning nothing has been uploaded for it yet.
nlohmann::json UnitJson(const UnitHistory& unit) {
    nlohmann::json j = {{"serial", unit.serial}, {"serial_hex", SerialHex(unit.serial)}};
    if (unit.allocation) {
        const SerialRecord& a = *unit.allocation;
        j["allocation"] = {
            {"state", a.state},
            {"allocated", UtcText(a.allocatedMs)},
            {"first_upload",
             a.reportedMs != 0 ? nlohmann::json(UtcText(a.reportedMs)) : nlohmann::json(nullptr)},
            {"station", StationJson(a.station)}};
    } else {
        j["allocation"] = nullptr;
    }
    nlohmann::json macs = nlohmann::json::array();
    for (const MacRecord& mac : unit.macs) {
        macs.push_back({{"mac", MacText(mac.mac)},
                        {"allocated", UtcText(mac.allocatedMs)},
                        {"station", StationJson(mac.station)}});
    }
    j["macs"] = macs;
    // The same run objects as qdts-admin's JSON export.
    j["runs"] = RunsValue(unit.runs);
    return j;
}

// uploads is the station's run count.
nlohmann::json StationsJson(const std::vector<StationSummary>& stations) {
    nlohmann::json list = nlohmann::json::array();
    for (const StationSummary& s : stations) {
        nlohmann::json entry = StationJson(s.station);
        entry["uploads"] = s.runs;
        entry["last_upload"] = UtcText(s.lastMs);
        list.push_back(entry);
    }
    return list;
}

}  // namespace qdts

namespace qdts {

// The stations' yield figures wrapped with the period and zone. Only from_utc_offset tells how the
// UTC start reads locally.
nlohmann::json StationYieldsJson(const std::vector<StationYield>& stations, int64_t fromMs,
                                 int64_t toMs, const std::string& zone) {
    nlohmann::json list = nlohmann::json::array();
    for (const StationYield& s : stations) {
        nlohmann::json entry = CountsJson(s.counts);
        entry["address"] = s.address;
        entry["jig_code"] = s.jigCode;
        entry["program"] = s.program;
        entry["units_per_hour"] = s.unitsPerHour;
        entry["timed_runs"] = s.timedRuns;
        entry["median_test_ms"] = Milliseconds(s.medianTestMs);
        entry["p90_test_ms"] = Milliseconds(s.p90TestMs);
        entry["last_seen"] = UtcText(s.lastSeenMs);
        list.push_back(entry);
    }
    return {{"from", UtcText(fromMs)},
            {"to", UtcText(toMs)},
            {"timezone", zone.empty() ? "UTC" : zone},
            {"from_utc_offset", OffsetText(ToLocal(zone, fromMs).offsetSeconds)},
            {"stations", list}};
}

// serial and serial_since are null when the connection holds no serial, so such a station never
// shows serial 0.
nlohmann::json LiveJson(const std::vector<LiveStation>& live, int64_t nowMs) {
    nlohmann::json list = nlohmann::json::array();
    for (const LiveStation& l : live) {
        nlohmann::json entry = StationJson(l.station);
        entry["connection"] = l.connection;
        entry["hello"] = UtcText(l.station.helloMs);
        entry["serial"] = l.hasSerial ? nlohmann::json(l.serial) : nlohmann::json(nullptr);
        entry["serial_since"] =
            l.hasSerial ? nlohmann::json(UtcText(l.serialSinceMs)) : nlohmann::json(nullptr);
        entry["last_request"] = UtcText(l.lastRequestMs);
        list.push_back(entry);
    }
    return {{"now", UtcText(nowMs)}, {"stations", list}};
}

// Every row has the same eleven columns. The total, program and bucket rows leave failures empty.
// The failure and calibration rows leave the seven count cells empty (the eight commas after
// start) and put their number under failures.
std::string OverviewCsv(const Overview& o) {
    // One table: the period's total, each program, each bucket, then the
    // failures by test (kind tells them apart).
    std::string out =
        "kind,name,start,runs,runs_passed,units_tested,units_passed,first_runs,"
        "first_runs_passed,first_pass_yield,failures\n";
    // Program, failure and calibration rows have no start of their own, so they show the period's
    // start.
    const std::string from = LocalIsoText(o.zone, o.fromMs);
    // The total row has an empty name.
    out += "total,," + from + "," + CountsCsv(o.total) + ",\n";
    for (const ProgramYield& p : o.programs) {
        out += "program," + CsvField(ProgramLabel(p.program, p.verb)) + "," + from + "," +
               CountsCsv(p.counts) + ",\n";
    }
    for (const YieldBucket& b : o.buckets) {
        out += "bucket,," + LocalIsoText(o.zone, b.startMs) + "," + CountsCsv(b.counts) + ",\n";
    }
    for (const FailureCause& cause : o.pareto) {
        out += "failure," + CsvField(cause.test) + "," + from + ",,,,,,,," +
               std::to_string(cause.count) + "\n";
    }
    out +=
        "calibration_uploads,," + from + ",,,,,,,," + std::to_string(o.calibrationUploads) + "\n";
    return out;
}

// Each station's row uses local time for last_seen. units_per_hour is shown with two decimals:
// 12.5 prints as "12.50".
std::string StationYieldsCsv(const std::vector<StationYield>& stations, const std::string& zone) {
    std::string out =
        "address,jig_code,program,runs,runs_passed,units_tested,units_passed,first_runs,"
        "first_runs_passed,first_pass_yield,units_per_hour,timed_runs,median_test_s,p90_test_s,"
        "last_seen\n";
    // Turns milliseconds into seconds with one decimal (1234 gives "1.2"). A negative duration
    // gives an empty cell, the same rule Milliseconds applies to JSON.
    const auto seconds = [](int64_t ms) {
        if (ms < 0) return std::string();
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
        return std::string(text);
    };
    for (const StationYield& s : stations) {
        char perHour[32];
        std::snprintf(perHour, sizeof perHour, "%.2f", s.unitsPerHour);
        out += CsvField(s.address) + "," + JigCodeText(s.jigCode) + "," + CsvField(s.program) +
               "," + CountsCsv(s.counts) + "," + perHour + "," + std::to_string(s.timedRuns) + "," +
               seconds(s.medianTestMs) + "," + seconds(s.p90TestMs) + "," +
               LocalIsoText(zone, s.lastSeenMs) + "\n";
    }
    return out;
}

// The serial and serial_since cells are left empty for a connection without a serial. All times
// are shown in the given zone.
std::string LiveCsv(const std::vector<LiveStation>& live, const std::string& zone) {
    std::string out = "address,program,version,jig_code,hello,serial,serial_since,last_request\n";
    for (const LiveStation& l : live) {
        out += CsvField(l.station.address) + "," + CsvField(l.station.program) + "," +
               CsvField(l.station.version) + "," + JigCodeText(l.station.jigCode) + "," +
               LocalIsoText(zone, l.station.helloMs) + "," +
               (l.hasSerial ? std::to_string(l.serial) : "") + "," +
               (l.hasSerial ? LocalIsoText(zone, l.serialSinceMs) : "") + "," +
               LocalIsoText(zone, l.lastRequestMs) + "\n";
    }
    return out;
}

}  // namespace qdts

namespace qdts {

namespace {

// A value that is not set becomes null rather than 0.
nlohmann::json OptionalNumber(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Up to ten significant digits with trailing zeros dropped. %g switches to exponent form for very
// small or very large values: 0.000012345 prints as "1.2345e-05".
std::string NumberCsv(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

std::string OptionalCsv(const std::optional<double>& v) {
    return v ? NumberCsv(*v) : "";
}

// mean is shown whenever there is at least one value, but sigma and the control limits only when
// limits.valid is set. A rule hit stores positions in the series. When points is given, those
// positions are looked up for the since and at times, so points must be the very series the stats
// were computed from. With null, the times are left out.
nlohmann::json StatsJson(const SeriesStats& s, const std::vector<MeasurementPoint>* points) {
    nlohmann::json j = {{"count", s.count}, {"unit", s.unit}};
    const bool limits = s.limits.valid;
    j["mean"] = s.count > 0 ? nlohmann::json(s.limits.mean) : nlohmann::json(nullptr);
    j["sigma"] = limits ? nlohmann::json(s.limits.sigma) : nlohmann::json(nullptr);
    j["lcl"] = limits ? nlohmann::json(s.limits.lower) : nlohmann::json(nullptr);
    j["ucl"] = limits ? nlohmann::json(s.limits.upper) : nlohmann::json(nullptr);
    j["low"] = OptionalNumber(s.low);
    j["high"] = OptionalNumber(s.high);
    j["cpk"] = OptionalNumber(s.cpk);
    nlohmann::json rules = nlohmann::json::array();
    for (const RuleHit& hit : s.hits) {
        nlohmann::json r = {
            {"rule", RunRuleText(hit.rule)}, {"first_index", hit.first}, {"index", hit.index}};
        if (points != nullptr) {
            r["since"] = UtcText((*points)[hit.first].receivedMs);
            r["at"] = UtcText((*points)[hit.index].receivedMs);
        }
        rules.push_back(r);
    }
    j["rules"] = rules;
    return j;
}

// The rule names are joined with "; " into a single field, so several hits still fill one CSV
// cell. The cell order must follow kStatsCsvHead.
std::string StatsCsv(const SeriesStats& s) {
    const bool limits = s.limits.valid;
    std::string rules;
    for (const RuleHit& hit : s.hits)
        rules += (rules.empty() ? "" : "; ") + std::string(RunRuleText(hit.rule));
    return CsvField(s.unit) + "," + std::to_string(s.count) + "," +
           (s.count > 0 ? NumberCsv(s.limits.mean) : "") + "," +
           (limits ? NumberCsv(s.limits.sigma) : "") + "," +
           (limits ? NumberCsv(s.limits.lower) : "") + "," +
           (limits ? NumberCsv(s.limits.upper) : "") + "," + OptionalCsv(s.low) + "," +
           OptionalCsv(s.high) + "," + OptionalCsv(s.cpk) + "," + CsvField(rules);
}

// This header and StatsCsv's column order must change together.
constexpr const char* kStatsCsvHead = "unit,count,mean,sigma,lcl,ucl,low,high,cpk,rules";

// A summary's statistics without rule times. An empty station is written as null.
nlohmann::json SummaryJson(const MeasurementSummary& m) {
    nlohmann::json j = StatsJson(m.stats, nullptr);
    j["name"] = m.name;
    j["station"] = m.station.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.station);
    j["first"] = UtcText(m.firstMs);
    j["last"] = UtcText(m.lastMs);
    return j;
}

}  // namespace

// The measurements of a period with its bounds and zone. An empty station filter comes out null
// and an empty zone as "UTC".
nlohmann::json MeasurementsJson(const std::vector<MeasurementSummary>& list, int64_t fromMs,
                                int64_t toMs, const std::string& zone, const std::string& station) {
    nlohmann::json entries = nlohmann::json::array();
    for (const MeasurementSummary& m : list) entries.push_back(SummaryJson(m));
    return {{"from", UtcText(fromMs)},
            {"to", UtcText(toMs)},
            {"timezone", zone.empty() ? "UTC" : zone},
            {"station", station.empty() ? nlohmann::json(nullptr) : nlohmann::json(station)},
            {"measurements", entries}};
}

// One row per summary, with the name and station in front of the StatsCsv cells. Unlike the JSON,
// the rows carry no first or last times.
std::string MeasurementsCsv(const std::vector<MeasurementSummary>& list) {
    std::string out = std::string("name,station,") + kStatsCsvHead + "\n";
    for (const MeasurementSummary& m : list) {
        out += CsvField(m.name) + "," + CsvField(m.station) + "," + StatsCsv(m.stats) + "\n";
    }
    return out;
}

// The statistics are computed here from points, and the same vector is passed to StatsJson, so the
// rule hits' positions always index these points. The per-station summaries are written without
// rule times.
nlohmann::json MeasurementJson(const std::string& name, const std::string& station,
                               const std::vector<MeasurementPoint>& points,
                               const std::vector<MeasurementSummary>& perStation, int64_t fromMs,
                               int64_t toMs, const std::string& zone) {
    nlohmann::json j = StatsJson(StatsOf(points), &points);
    j["name"] = name;
    j["station"] = station.empty() ? nlohmann::json(nullptr) : nlohmann::json(station);
    j["from"] = UtcText(fromMs);
    j["to"] = UtcText(toMs);
    j["timezone"] = zone.empty() ? "UTC" : zone;
    nlohmann::json stations = nlohmann::json::array();
    for (const MeasurementSummary& m : perStation) stations.push_back(SummaryJson(m));
    j["stations"] = stations;
    nlohmann::json list = nlohmann::json::array();
    for (const MeasurementPoint& p : points) {
        list.push_back({{"time", UtcText(p.receivedMs)},
                        {"serial", p.serial},
                        {"station", p.station},
                        {"run_id", p.runId},
                        {"value", p.value},
                        {"low", OptionalNumber(p.low)},
                        {"high", OptionalNumber(p.high)}});
    }
    j["points"] = list;
    return j;
}

// Each flag names the rule, the time the drift began and the serial it began with.
nlohmann::json DriftJson(const std::vector<DriftFlag>& flags) {
    nlohmann::json list = nlohmann::json::array();
    for (const DriftFlag& f : flags) {
        list.push_back({{"name", f.name},
                        {"station", f.station},
                        {"rule", RunRuleText(f.rule)},
                        {"since", UtcText(f.sinceMs)},
                        {"since_serial", f.sinceSerial}});
    }
    return list;
}

// The measurement's name is repeated on every row, so each row stands on its own. Times are shown
// in the given zone.
std::string MeasurementCsv(const std::string& name, const std::vector<MeasurementPoint>& points,
                           const std::string& zone) {
    std::string out = "time,serial,station,run_id,name,value,unit,low,high\n";
    for (const MeasurementPoint& p : points) {
        out += LocalIsoText(zone, p.receivedMs) + "," + std::to_string(p.serial) + "," +
               CsvField(p.station) + "," + std::to_string(p.runId) + "," + CsvField(name) + "," +
               NumberCsv(p.value) + "," + CsvField(p.unit) + "," + OptionalCsv(p.low) + "," +
               OptionalCsv(p.high) + "\n";
    }
    return out;
}

}  // namespace qdts
