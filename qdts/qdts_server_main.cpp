// qdts-server: the production test server. See qdts/README.md.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qdts/config.h"
#include "qdts/dashboard.h"
#include "qdts/data_lock.h"
#include "qdts/health.h"
#include "qdts/high_water.h"
#include "qdts/local_time.h"
#include "qdts/server.h"
#include "qdts/store.h"
#include "qdts/version.h"

namespace {

// Set only while server exists, so the signal handler never reaches a destroyed Server; it is
// cleared before main returns.
qdts::Server* g_server = nullptr;

// Runs in signal context and does nothing but ask the server to stop.
void OnSignal(int) {
    if (g_server != nullptr) g_server->RequestStop();
}

void Usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: qdts-server [--data DIR] [--config FILE] [--db postgresql://...]\n"
        "                   [--listen ADDRESS:PORT]\n"
        "                   [--station \"PROGRAM VERSION JIGHEX PASSWORDHEX\"] ...\n"
        "                   [--line NAME] [--serials FIRST-LAST] ... [--macs FIRSTHEX-LASTHEX] "
        "...\n"
        "                   [--max-line-bytes N] [--idle-timeout SECONDS]\n"
        "                   [--max-connections N] [--max-connections-per-address N]\n"
        "                   [--hello-timeout SECONDS] [--dashboard ADDRESS:PORT|off]\n"
        "                   [--dashboard-certificate FILE --dashboard-key FILE]\n"
        "                   [--dashboard-user \"NAME HASH\"] ...\n"
        "       qdts-server --version | --help\n"
        "Settings come from FILE (default: DIR/qdts.conf; default DIR: ./qdts-data),\n"
        "then the options.\n"
        "The log goes to standard error, one line per event: TIME LEVEL message.\n");
}

// "--max-line-bytes" -> "max_line_bytes"; the time-out options carry their unit in the file.
std::string SettingName(const std::string& option) {
    // The leading dashes are dropped and every inner '-' becomes '_': "--hello-timeout" gives
    // "hello_timeout", then "hello_timeout_seconds".
    std::string key = option.substr(2);
    for (char& c : key) {
        if (c == '-') c = '_';
    }
    if (key == "idle_timeout" || key == "hello_timeout") key += "_seconds";
    return key;
}

// Creates each prefix in turn: "a/b/c" tries "a", then "a/b", then "a/b/c". An existing prefix
// (EEXIST) is fine, and the empty prefix before a leading '/' is skipped. On failure errno is left
// set for the caller's message.
bool MakeDirectory(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (i < path.size()) partial += path[i];
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dataDir = "qdts-data";
    std::string configFile;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        }
        if (option == "--version") {
            std::fputs(qdts::VersionText("qdts-server").c_str(), stdout);
            return 0;
        }
        // Every option except --help and --version takes a value; a bare word, or an option with
        // nothing after it, is a usage error.
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--data") {
            dataDir = value;
        } else if (option == "--config") {
            configFile = value;
        } else {
            // The remaining options are kept in order as file keys and applied after the settings
            // file, so the command line wins over it.
            settings.emplace_back(SettingName(option), value);
        }
    }

    qdts::ServerConfig config = qdts::DefaultConfig();
    std::string error;
    qdts::LogToStderr(qdts::LogLine(
        qdts::LogLevel::kInfo, std::string("qdts-server ") + qdts::ServerVersion() + " (build " +
                                   qdts::BuildCommit() + ", storage schema " +
                                   std::to_string(qdts::SchemaVersion()) + ") starting"));
    // The data directory is created first; the lock and the marks file are kept there, and by
    // default so is the settings file.
    if (!MakeDirectory(dataDir)) {
        std::fprintf(stderr, "qdts-server: cannot create %s: %s\n", dataDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!qdts::LoadSettingsFile(configFile, dataDir, &config, &error)) {
        std::fprintf(stderr, "qdts-server: %s\n", error.c_str());
        return 2;
    }
    qdts::ConfigSource source;
    for (const auto& setting : settings) {
        // The first bad option stops startup and is named with its option prefix.
        if (!qdts::ApplySetting(setting.first, setting.second, &config, &source, &error)) {
            std::fprintf(stderr, "qdts-server: --%s: %s\n", setting.first.c_str(), error.c_str());
            Usage(stderr);
            return 2;
        }
    }

    // The zone is set for the C library here, before any thread runs: the
    // conversions later find it set and never change the environment while
    // other threads (the database client library) may read it.
    qdts::ToLocal(config.timeZone, 0);

    // The certificate and key are set both or neither; one without the other is refused.
    if (config.dashboardCertificate.empty() != config.dashboardKey.empty()) {
        std::fprintf(stderr,
                     "qdts-server: dashboard_certificate and dashboard_key are set together\n");
        return 2;
    }

    // One server per data directory; qdts-admin's restore and move-to wait
    // for it to stop.
    qdts::DataDirLock lock;
    if (!lock.Acquire(dataDir, "qdts-server", &error)) {
        std::fprintf(stderr, "qdts-server: %s\n", error.c_str());
        return 1;
    }
    qdts::HighWater marks;
    // The marks are loaded before the database opens, because ApplyMarks below needs them.
    if (!marks.Load(dataDir + "/" + qdts::kHighWaterFileName, &error)) {
        std::fprintf(stderr, "qdts-server: high-water marks: %s\n", error.c_str());
        return 1;
    }

    const std::string target = qdts::DatabaseTarget(config, dataDir);
    std::unique_ptr<qdts::Store> store = qdts::Store::Open(target, &error);
    // Order matters: Migrate brings the schema up to date before SyncRanges writes the configured
    // blocks, ApplyMarks then moves any block behind the marks and counts it in moved, and only
    // after that does Track run on the same database for config.line. The chain stops at the first
    // failure.
    int moved = 0;
    // The database may be older than the marks (put back from a backup): its
    // blocks go on after every value handed out before.
    if (!store || !store->Migrate(&error) || !store->SyncRanges(config, &error) ||
        !qdts::ApplyMarks(store->db(), marks.marks(), &moved, &error) ||
        !marks.Track(store->db(), &error, config.line)) {
        // For PostgreSQL only a label is printed, not the target text.
        std::fprintf(stderr, "qdts-server: database %s: %s\n",
                     qdts::IsPostgresTarget(target) ? "(PostgreSQL)" : target.c_str(),
                     error.c_str());
        return 1;
    }
    if (moved > 0) {
        qdts::LogToStderr("WARN " + std::to_string(moved) +
                          " value blocks of the database were behind the high-water marks (a "
                          "database put back, or values reserved ahead before the server stopped "
                          "without closing); they go on after them");
    }
    // Left counts the values left in the configured blocks; each kind is warned about once at
    // start when it is below the threshold.
    marks.SetWarning(config.valuesLeftWarning);
    for (bool serial : {true, false}) {
        const int64_t left = marks.Left(serial);
        if (left < config.valuesLeftWarning) {
            qdts::LogToStderr(std::string("WARN running low: ") + std::to_string(left) +
                              (serial ? " serial numbers" : " MAC addresses") +
                              " left in the configured blocks (warning below " +
                              std::to_string(config.valuesLeftWarning) + ")");
        }
    }
    // The store that synchronised the blocks stays open for as long as the
    // server runs: on PostgreSQL it marks this server of its line as running.
    qdts::StorePool pool(target, config.line);
    // The marks and metrics that the pool and server report to are locals of main; the server is
    // declared last, so it is destroyed first.
    pool.SetHighWater(&marks);
    qdts::ServerMetrics metrics;
    pool.SetMetrics(&metrics);

    // The station port is bound before the dashboard, because monitor.stationListen needs its
    // port; a failure here ends startup, while a dashboard failure does not.
    qdts::Server server(config, &pool, qdts::LogToStderr, &metrics);
    if (!server.Listen(&error)) {
        std::fprintf(stderr, "qdts-server: %s\n", error.c_str());
        return 1;
    }
    // The read-only web dashboard, on its own port (loopback unless configured).
    // The stations come first: when its port is taken the server runs without it.
    std::unique_ptr<qdts::Dashboard> dashboard;
    if (config.dashboardEnabled) {
        dashboard.reset(new qdts::Dashboard(target));
        dashboard->SetValuesLeftWarning(config.valuesLeftWarning);
        dashboard->SetLine(config.line);
        dashboard->SetTimeZone(config.timeZone);
        dashboard->SetLiveStations(&server.live());
        // Never plain HTTP where HTTPS was asked for: without its certificate
        // the dashboard stays off.
        const bool tls = !config.dashboardCertificate.empty();
        bool ready =
            !tls || dashboard->EnableTls(config.dashboardCertificate, config.dashboardKey, &error);
        dashboard->SetUsers(config.dashboardUsers);
        // Addresses starting with "127." are loopback, so no plain-HTTP password warning is logged
        // for them.
        if (ready && !config.dashboardUsers.empty() && !tls &&
            config.dashboardAddress.rfind("127.", 0) != 0) {
            qdts::LogToStderr(qdts::LogLine(
                qdts::LogLevel::kWarn,
                "dashboard: passwords go over the network unencrypted (no dashboard_certificate)"));
        }
        qdts::MonitorSettings monitor;
        monitor.databaseTarget = target;
        monitor.line = config.line;
        monitor.valuesLeftWarning = config.valuesLeftWarning;
        monitor.stationListen =
            config.listenAddress + ":" + std::to_string(static_cast<unsigned>(server.port()));
        qdts::ServeMonitoring(dashboard.get(), &server, &metrics, monitor);
        // When TLS setup failed, ready is false and error holds EnableTls's message; in both
        // failure cases the dashboard is dropped and the stations are still served.
        if (ready && dashboard->Listen(config.dashboardAddress, config.dashboardPort, &error)) {
            dashboard->Start();
        } else {
            qdts::LogToStderr("ERROR " + error + "; serving the stations without it");
            dashboard.reset();
        }
    }
    // The handlers are installed only once the server exists. SIGPIPE is ignored, so a write to a
    // closed connection returns an error instead of ending the process.
    g_server = &server;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The address goes to stdout and is flushed, apart from the stderr log, once both ports are
    // bound.
    std::printf("qdts-server listening on %s:%u\n", config.listenAddress.c_str(),
                static_cast<unsigned>(server.port()));
    if (dashboard) {
        std::printf("qdts-server dashboard on %s://%s:%u/\n",
                    config.dashboardCertificate.empty() ? "http" : "https",
                    config.dashboardAddress.c_str(), static_cast<unsigned>(dashboard->port()));
    }
    std::fflush(stdout);
    server.Run();
    if (dashboard) dashboard->Stop();
    // Every connection is closed: the marks can say what was handed out, so
    // that the next start skips no value reserved ahead.
    if (!marks.WriteExact(&error)) {
        qdts::LogToStderr("ERROR high-water marks: " + error +
                          "; the next start skips the values reserved ahead");
    }
    // Cleared before server is destroyed, so a late signal finds no pointer.
    g_server = nullptr;
    return 0;
}
