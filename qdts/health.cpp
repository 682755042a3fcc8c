/*
 * Answers the two monitoring probes from a database connection of their own rather than the
 * server's store. ProbeDatabase opens that connection with kProbeTimeoutMs and requires a schema
 * version row; when asked, it also reads the line's value blocks. HealthAnswer joins the probe
 * with the station listener's state into a 200 or 503 plain-text answer, and MetricsAnswer fills a
 * MetricsSnapshot that MetricsText renders. ServeMonitoring registers both, copying the settings
 * into each handler and keeping only pointers to the server and metrics.
 */
#include "qdts/health.h"

#include <chrono>
#include <cstdio>

namespace qdts {

namespace {

// The content type of the Prometheus text exposition format, version 0.0.4.
const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

bool ProbeDatabase(const std::string& target, const std::string& line,
                   std::vector<BlockLeft>* blocks, std::string* error) {
    std::unique_ptr<Db> db = OpenDatabaseToProbe(target, kProbeTimeoutMs, error);
    if (!db) return false;
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT MAX(version) FROM schema_version", {}, &rows, error)) return false;
    // MAX over an empty table still yields one row holding NULL, so a database with no recorded
    // schema version fails here as well.
    if (rows.empty() || !rows[0][0]) {
        *error = "no storage schema";
        return false;
    }
    return blocks == nullptr || QueryValuesLeft(db.get(), line, blocks, error);
}

PlainAnswer HealthAnswer(const Server& server, const MonitorSettings& settings) {
    PlainAnswer answer;
    std::string problems;
    if (!server.Listening()) {
        problems += "station port " + settings.stationListen + " not listening\n";
    }
    // The measured time covers opening the probe connection as well as the query.
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const bool databaseUp = ProbeDatabase(settings.databaseTarget, settings.line, nullptr, &error);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!databaseUp) problems += "database: " + error + "\n";
    // Both problems are gathered before this check, so a 503 names every one that holds.
    if (!problems.empty()) {
        answer.status = 503;
        answer.body = "unavailable\n" + problems;
        return answer;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", ms);
    answer.body = "ok\nstation port " + settings.stationListen +
                  " listening\ndatabase answered in " + took + " ms\n";
    return answer;
}

PlainAnswer MetricsAnswer(const ServerMetrics& metrics, const MonitorSettings& settings) {
    MetricsSnapshot snapshot;
    snapshot.line = settings.line;
    snapshot.valuesLeftWarning = settings.valuesLeftWarning;
    std::string error;
    snapshot.databaseUp =
        ProbeDatabase(settings.databaseTarget, settings.line, &snapshot.blocks, &error);
    // A failed probe may have filled some blocks; none are reported then.
    if (!snapshot.databaseUp) snapshot.blocks.clear();
    PlainAnswer answer;
    answer.contentType = kMetricsType;
    answer.body = MetricsText(metrics, snapshot);
    return answer;
}

void ServeMonitoring(Dashboard* dashboard, const Server* server, const ServerMetrics* metrics,
                     const MonitorSettings& settings) {
    dashboard->ServeProbe("/healthz",
                          [server, settings] { return HealthAnswer(*server, settings); });
    dashboard->ServeProbe("/metrics",
                          [metrics, settings] { return MetricsAnswer(*metrics, settings); });
}

}  // namespace qdts
