// The server's health and metrics routes on the dashboard's port: GET /healthz
// (200 while the station port listens and the database answers, 503 with the
// reason otherwise) and GET /metrics (Prometheus text). Both run on the
// dashboard's probe worker, never behind a page, and read the database on a
// connection of their own opened for each check, with every wait bounded, so
// a check sees the database as it is now and never waits on the writer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qdts/dashboard.h"
#include "qdts/metrics.h"
#include "qdts/server.h"
#include "qdts/values_left.h"

namespace qdts {

// How long a probe may wait for the database.
constexpr int kProbeTimeoutMs = 2000;

// Reads the database once on a fresh read-only connection: its schema, and
// (blocks not null) the line's blocks. False with *error when it cannot.
bool ProbeDatabase(const std::string& target, const std::string& line,
                   std::vector<BlockLeft>* blocks, std::string* error);

struct MonitorSettings {
    std::string databaseTarget;
    std::string line;
    int64_t valuesLeftWarning = 0;
    std::string stationListen;  // "ADDRESS:PORT", for the health text
};

// The answers of the two routes.
PlainAnswer HealthAnswer(const Server& server, const MonitorSettings& settings);
PlainAnswer MetricsAnswer(const ServerMetrics& metrics, const MonitorSettings& settings);

// Adds /healthz and /metrics to the dashboard (before its Start()); server
// and metrics outlive it.
void ServeMonitoring(Dashboard* dashboard, const Server* server, const ServerMetrics* metrics,
                     const MonitorSettings& settings);

}  // namespace qdts
