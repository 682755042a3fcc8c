#include "qdts/dashboard_json.h"

#include "qdts/dashboard_format.h"
#include "qdts/report.h"

namespace qdts {

namespace {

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

}  // namespace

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
    return {{"from", UtcText(o.fromMs)},
            {"to", UtcText(o.toMs)},
            {"bucket_seconds", o.bucketMs / 1000},
            {"total", CountsJson(o.total)},
            {"calibration_uploads", o.calibrationUploads},
            {"programs", programs},
            {"buckets", buckets},
            {"pareto", pareto}};
}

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
