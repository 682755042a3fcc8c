// The test server's settings: where it listens, where it stores, which
// stations it admits, the ranges it hands out and its limits. Read from
// "qdts.conf" in the data directory ("key = value" lines, '#' comments) and
// from command-line options of the same names, which take precedence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qdts {

struct ValueRange {
    uint64_t first = 0;
    uint64_t last = 0;
};

// A station program the server admits: its hello must match every field.
struct AdmittedStation {
    std::string program;
    std::string version;
    uint32_t jigCode = 0;
    uint32_t password = 0;
};

// One who may log in to the dashboard (setting dashboard_user).
struct DashboardUser {
    std::string name;
    std::string passwordHash;  // as qdts-admin hash-password makes it
};

constexpr uint16_t kDefaultPort = 5001;
constexpr uint16_t kDefaultDashboardPort = 5080;
constexpr uint64_t kMaxValuesLeftWarning = uint64_t{1} << 48;
constexpr const char* kConfigFileName = "qdts.conf";
constexpr const char* kSqliteFileName = "qdts.sqlite";

struct ServerConfig {
    std::string listenAddress = "0.0.0.0";
    uint16_t port = kDefaultPort;
    // "postgresql://..." for PostgreSQL; empty: SQLite in the data directory.
    std::string database;
    std::vector<AdmittedStation> stations;
    std::vector<ValueRange> serials;  // decimal in the settings
    std::vector<ValueRange> macs;     // hexadecimal in the settings
    // The line whose value blocks this server hands out from. Servers of
    // different lines on one database keep apart blocks; servers of one line
    // (fail-over) share them. Empty: the unnamed line.
    std::string line;
    // The line's time zone (an IANA name of the system's zone database): the
    // dashboard's days, hours and times and qdts-admin's exports follow it.
    // Empty: UTC. Stored times are UTC whatever it says.
    std::string timeZone;
    // Longest request line taken, line end included (the station's longest is
    // below 16000 bytes); longer ones are answered 414 and the connection closed.
    size_t maxLineBytes = 20000;
    // A connection that sends nothing for this long is closed. A station keeps
    // its one connection for a whole run, calibration included.
    int idleTimeoutSeconds = 7200;
    // Connections beyond this are answered 421 and closed.
    int maxConnections = 128;
    // Fewer serial numbers (or MAC addresses) than this left in the active
    // blocks is shown as a warning on the dashboard and logged once; 0: never.
    int64_t valuesLeftWarning = 10000;
    // A connection whose hello is not admitted this long after it opened is
    // closed, so that connections that never send cannot hold the slots.
    int helloTimeoutSeconds = 10;
    // Connections from one address beyond this are answered 421 and closed.
    int maxConnectionsPerAddress = 32;
    // The read-only web dashboard: its own HTTP port, on the loopback address
    // unless a setting opens it to the network ("dashboard = off" turns it off).
    bool dashboardEnabled = true;
    std::string dashboardAddress = "127.0.0.1";
    uint16_t dashboardPort = kDefaultDashboardPort;
    // Who may see the dashboard; none: no login, as on the loopback address.
    std::vector<DashboardUser> dashboardUsers;
    // HTTPS for the dashboard: both files (PEM) or neither (plain HTTP).
    std::string dashboardCertificate;
    std::string dashboardKey;
};

// The settings with nothing configured: this project's station programs and
// the ranges the stations accept.
ServerConfig DefaultConfig();

// Applies one setting. A list setting (station, serials, macs) given in a new
// source replaces the defaults on its first use there: pass the same
// ConfigSource to every setting of one file or one command line.
struct ConfigSource {
    bool stations = false;
    bool dashboardUsers = false;
    bool serials = false;
    bool macs = false;
};
bool ApplySetting(const std::string& key, const std::string& value, ServerConfig* config,
                  ConfigSource* source, std::string* error);

// Applies every line of a configuration text; *error names the bad line.
bool ApplyConfigText(const std::string& text, ServerConfig* config, std::string* error);

// Reads DIR/qdts.conf when it exists. False (with *error) only when it exists
// but cannot be read or holds a bad line.
bool LoadConfigFile(const std::string& path, ServerConfig* config, std::string* error);

// Reads the settings file given (it must exist), or DATA_DIR/qdts.conf when
// none is given (it may be missing).
bool LoadSettingsFile(const std::string& file, const std::string& dataDir, ServerConfig* config,
                      std::string* error);

// The database target of a configuration and data directory.
std::string DatabaseTarget(const ServerConfig& config, const std::string& dataDir);

}  // namespace qdts
