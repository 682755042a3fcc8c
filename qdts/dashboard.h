// The test server's read-only web dashboard: HTML pages (overview of a
// period, a unit's history, search) and the same data as JSON under /api/, on
// its own HTTP port, read from the server's database. It answers GET and HEAD
// only and opens its database connections read-only, so it never writes.
// See qdts/README.md for the pages and the API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qdts/config.h"
#include "qdts/live_stations.h"
#include "qdts/log.h"

namespace qdts {

// A whole answer of a probe route (health, metrics).
struct PlainAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};
using PlainHandler = std::function<PlainAnswer()>;

class Dashboard {
  public:
    // databaseTarget: as for OpenDatabase (an SQLite file or a PostgreSQL URI).
    explicit Dashboard(const std::string& databaseTarget, LogFunction log = LogToStderr);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Binds address:port (port 0: a free port).
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }

    // Serves on a background thread until Stop().
    void Start();
    void Stop();

    // The count of serials or MACs left below which the values-left panel
    // and /api/blocks warn (setting values_left_warning).
    void SetValuesLeftWarning(int64_t below);
    // The line whose blocks the panel and /api/blocks show (setting "line");
    // before Start().
    void SetLine(const std::string& line);
    // The zone of the pages' days, hours and times (setting "timezone", an
    // IANA name; empty: UTC); before Start().
    void SetTimeZone(const std::string& zone);
    // The station connections open now, for the live view (the station
    // server's registry; it must outlive the dashboard); before Start().
    void SetLiveStations(const LiveStations* live);
    // HTTPS with these PEM files (settings dashboard_certificate and
    // dashboard_key); before Start().
    bool EnableTls(const std::string& certificateFile, const std::string& keyFile,
                   std::string* error);
    // Who may log in (setting dashboard_user); none: no login. After
    // EnableTls (the session cookie is then HTTPS-only) and before Start().
    void SetUsers(const std::vector<DashboardUser>& users);

    // Serves GET path with handler on a worker of its own, which no page
    // holds up (a monitor's probes); before Start().
    void ServeProbe(const std::string& path, PlainHandler handler);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace qdts
