/*
 * Turns settings text into a ServerConfig. DefaultConfig gives the starting values, ApplySetting
 * checks one key and value and writes it into the config, ApplyConfigText splits a text into lines
 * and feeds each to ApplySetting with one shared ConfigSource, and LoadConfigFile and
 * LoadSettingsFile read a file's text for it. Numbers, ranges, addresses and station lines are
 * parsed by local helpers that accept the whole text or nothing. A bad line stops the parse with
 * an error naming its line number, and settings applied before it stay in the config.
 */
#include "qdts/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qdts/auth.h"
#include "qdts/local_time.h"
#include "qdts/protocol.h"

namespace qdts {

namespace {

// Starting serial and MAC ranges, used by DefaultConfig as the one range of each list until a
// source's first serials or macs line replaces it.
constexpr uint64_t kDefaultFirstSerial = 450010002;
constexpr uint64_t kDefaultLastSerial = 460010000;
constexpr uint64_t kDefaultFirstMac = 0x5A1D40002001ULL;
constexpr uint64_t kDefaultLastMac = 0x5A1D4FFFFFFFULL;
// Upper bounds for parsed values: serials fit 32 bits and MACs 48 bits, so a MAC range ending at
// hex 1000000000000 (49 bits) is refused.
constexpr uint64_t kMaxSerial = 0xFFFFFFFFULL;
constexpr uint64_t kMaxMac = 0xFFFFFFFFFFFFULL;
// Bounds of max_line_bytes and of both connection limits, checked in ApplySetting.
constexpr size_t kMinLineBytes = 64;
constexpr size_t kMaxLineBytesLimit = 1 << 20;
constexpr int kMaxConnectionsLimit = 4096;

// Spaces, tabs and CRs at either end go.
std::string Trim(const std::string& text) {
    return std::string(qdts::Trim(text, " \t\r"));
}

// Accepts only a whole unsigned number in the given base no larger than max; on any failure *value
// is left unchanged.
bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t* value) {
    // strtoull would skip leading spaces and take a sign, turning "-1" into a huge value, so both
    // are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // errno catches values over 64 bits, end catches trailing characters such as "12x", and max
    // catches values that fit 64 bits but not the setting.
    if (errno != 0 || end != text.c_str() + text.size() || v > max) return false;
    *value = v;
    return true;
}

bool ParseRange(const std::string& text, int base, uint64_t max, ValueRange* range) {
    // Splits at the first dash and trims each side, so "300 - 399" parses, while "-1-5" fails
    // because FIRST is empty.
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    return ParseNumber(Trim(text.substr(0, dash)), base, max, &range->first) &&
           ParseNumber(Trim(text.substr(dash + 1)), base, max, &range->last) &&
           range->first <= range->last;
}

bool ParseStation(const std::string& text, AdmittedStation* station) {
    std::istringstream in(text);
    std::string jig;
    std::string password;
    std::string extra;
    // Exactly four whitespace-separated fields: reading a fifth must fail, so trailing words make
    // the line bad.
    if (!(in >> station->program >> station->version >> jig >> password) || (in >> extra)) {
        return false;
    }
    uint64_t value = 0;
    // Jig code and password must each be exactly eight hex digits, so "1702" is refused even
    // though it parses; eight digits always fit 32 bits.
    if (jig.size() != 8 || !ParseNumber(jig, 16, 0xFFFFFFFFULL, &value)) return false;
    station->jigCode = static_cast<uint32_t>(value);
    if (password.size() != 8 || !ParseNumber(password, 16, 0xFFFFFFFFULL, &value)) return false;
    station->password = static_cast<uint32_t>(value);
    return true;
}

// "ADDRESS:PORT" or "ADDRESS" (the port unchanged), dotted IPv4.
bool ParseAddress(const std::string& text, std::string* address, uint16_t* port) {
    // The last colon splits off the port; with no colon *port keeps its current value, so the
    // caller's field supplies the default.
    const size_t colon = text.rfind(':');
    std::string host = text;
    uint64_t number = *port;
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        if (!ParseNumber(text.substr(colon + 1), 10, 65535, &number)) return false;
    }
    in_addr check{};
    // inet_pton with AF_INET takes only dotted IPv4, so names such as localhost are refused;
    // nothing is written unless host and port both parse.
    if (inet_pton(AF_INET, host.c_str(), &check) != 1) return false;
    *address = host;
    *port = static_cast<uint16_t>(number);
    return true;
}

bool ParseListen(const std::string& text, ServerConfig* config) {
    return ParseAddress(text, &config->listenAddress, &config->port);
}

// Longest name the line setting accepts.
constexpr size_t kMaxLineNameBytes = 64;

}  // namespace

ServerConfig DefaultConfig() {
    // Every field not set below keeps the default from ServerConfig's member initializers.
    ServerConfig config;
    // The station programs of this project: the K5 stations and the K6 station
    // send the same hello.
    config.stations.push_back(AdmittedStation{"QDTestK5", "0.65", 5890, 0x5C3E91F4});
    config.serials.push_back(ValueRange{kDefaultFirstSerial, kDefaultLastSerial});
    config.macs.push_back(ValueRange{kDefaultFirstMac, kDefaultLastMac});
    return config;
}

// Each key either stores its value and returns true, or sets *error to a message beginning with
// the key and returns false; an unknown key is an error too.
bool ApplySetting(const std::string& key, const std::string& rawValue, ServerConfig* config,
                  ConfigSource* source, std::string* error) {
    // Trimmed once here, so every setting ignores spaces and CRs around its value.
    const std::string value = Trim(rawValue);
    uint64_t number = 0;
    if (key == "listen") {
        if (ParseListen(value, config)) return true;
        *error = "listen: expected ADDRESS:PORT (dotted IPv4), got \"" + value + "\"";
        return false;
    }
    if (key == "dashboard") {
        if (value == "off") {
            config->dashboardEnabled = false;
            return true;
        }
        if (ParseAddress(value, &config->dashboardAddress, &config->dashboardPort)) {
            config->dashboardEnabled = true;
            return true;
        }
        *error = "dashboard: expected ADDRESS:PORT (dotted IPv4) or off, got \"" + value + "\"";
        return false;
    }
    if (key == "dashboard_user") {
        DashboardUser user;
        if (!ParseDashboardUser(value, &user, error)) return false;
        // The user is parsed before the list is touched, so a bad line leaves the list as it was;
        // the first good user of a source clears it, and the duplicate check then covers only
        // users of this source.
        if (!source->dashboardUsers) config->dashboardUsers.clear();
        source->dashboardUsers = true;
        for (const DashboardUser& known : config->dashboardUsers) {
            if (known.name == user.name) {
                *error = "dashboard_user: " + user.name + " is given twice";
                return false;
            }
        }
        config->dashboardUsers.push_back(user);
        return true;
    }
    if (key == "dashboard_certificate" || key == "dashboard_key") {
        (key == "dashboard_key" ? config->dashboardKey : config->dashboardCertificate) = value;
        return true;
    }
    if (key == "database" || key == "db") {
        config->database = value;
        return true;
    }
    if (key == "station") {
        AdmittedStation station;
        if (!ParseStation(value, &station)) {
            *error =
                "station: expected PROGRAM VERSION JIGHEX8 PASSWORDHEX8, got \"" + value + "\"";
            return false;
        }
        // As with users, the first station line of a source drops the default stations and later
        // ones append.
        if (!source->stations) config->stations.clear();
        source->stations = true;
        config->stations.push_back(station);
        return true;
    }
    if (key == "serials" || key == "macs") {
        const bool serials = key == "serials";
        ValueRange range;
        // Serials are read in decimal and MACs in hexadecimal, each against its own maximum.
        if (!ParseRange(value, serials ? 10 : 16, serials ? kMaxSerial : kMaxMac, &range)) {
            *error = key + ": expected FIRST-LAST (" +
                     (serials ? "decimal, at most 4294967295" : "hexadecimal, 48 bits") +
                     ", FIRST <= LAST), got \"" + value + "\"";
            return false;
        }
        // References to the matching flag and list let one path serve both keys.
        bool& replaced = serials ? source->serials : source->macs;
        std::vector<ValueRange>& list = serials ? config->serials : config->macs;
        if (!replaced) list.clear();
        replaced = true;
        list.push_back(range);
        return true;
    }
    if (key == "max_line_bytes") {
        // ParseNumber enforces only the upper bound, so the lower one is checked here.
        if (ParseNumber(value, 10, kMaxLineBytesLimit, &number) && number >= kMinLineBytes) {
            config->maxLineBytes = static_cast<size_t>(number);
            return true;
        }
        *error = "max_line_bytes: expected 64 to 1048576";
        return false;
    }
    if (key == "idle_timeout_seconds") {
        if (ParseNumber(value, 10, 7 * 24 * 3600, &number) && number > 0) {
            config->idleTimeoutSeconds = static_cast<int>(number);
            return true;
        }
        *error = "idle_timeout_seconds: expected 1 to 604800";
        return false;
    }
    if (key == "timezone") {
        if (!ValidTimeZone(value, error)) return false;
        // UTC is stored as empty, which the config reads as UTC, so both spellings give one value.
        config->timeZone = value == "UTC" ? "" : value;
        return true;
    }
    if (key == "line") {
        // For example "hall-2.east_A" passes, while an empty value, spaces or quotes fail; isalnum
        // gets an unsigned char so bytes above 127 stay defined.
        const bool named = !value.empty() && value.size() <= kMaxLineNameBytes &&
                           std::all_of(value.begin(), value.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                      c == '_' || c == '.';
                           });
        if (named) {
            config->line = value;
            return true;
        }
        *error = "line: expected a name of 1 to 64 letters, digits, '-', '_' or '.'";
        return false;
    }
    if (key == "max_connections") {
        if (ParseNumber(value, 10, kMaxConnectionsLimit, &number) && number > 0) {
            config->maxConnections = static_cast<int>(number);
            return true;
        }
        *error = "max_connections: expected 1 to 4096";
        return false;
    }
    if (key == "values_left_warning") {
        // Unlike the timeouts and connection limits, zero is allowed here and turns the warning
        // off.
        if (ParseNumber(value, 10, kMaxValuesLeftWarning, &number)) {
            config->valuesLeftWarning = static_cast<int64_t>(number);
            return true;
        }
        *error = "values_left_warning: expected 0 to 281474976710656";
        return false;
    }
    if (key == "hello_timeout_seconds") {
        if (ParseNumber(value, 10, 3600, &number) && number > 0) {
            config->helloTimeoutSeconds = static_cast<int>(number);
            return true;
        }
        *error = "hello_timeout_seconds: expected 1 to 3600";
        return false;
    }
    if (key == "max_connections_per_address") {
        if (ParseNumber(value, 10, kMaxConnectionsLimit, &number) && number > 0) {
            config->maxConnectionsPerAddress = static_cast<int>(number);
            return true;
        }
        *error = "max_connections_per_address: expected 1 to 4096";
        return false;
    }
    *error = "unknown setting \"" + key + "\"";
    return false;
}

// Line numbers count every line read, blank and comment lines included, so an error names the line
// as it stands in the text.
bool ApplyConfigText(const std::string& text, ServerConfig* config, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // One ConfigSource for the whole text, so only the text's first line of each list setting
    // replaces the defaults.
    ConfigSource source;
    while (std::getline(in, line)) {
        ++number;
        // A '#' anywhere starts a comment, so no value can contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        // Only the first '=' splits, so a value may hold further '=' signs; the key is trimmed
        // here and the value in ApplySetting.
        const size_t equals = line.find('=');
        std::string why;
        if (equals == std::string::npos) {
            why = "expected key = value";
        } else if (ApplySetting(Trim(line.substr(0, equals)), line.substr(equals + 1), config,
                                &source, &why)) {
            continue;
        }
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    }
    return true;
}

bool LoadConfigFile(const std::string& path, ServerConfig* config, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file is not an error and leaves the config unchanged; any other open failure
        // is.
        if (errno == ENOENT) return true;
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    // The whole file is read in binary, so CRs reach Trim, which removes them from each line.
    text << in.rdbuf();
    if (!ApplyConfigText(text.str(), config, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool LoadSettingsFile(const std::string& file, const std::string& dataDir, ServerConfig* config,
                      std::string* error) {
    if (file.empty()) return LoadConfigFile(dataDir + "/" + kConfigFileName, config, error);
    // A named file must exist: opening it here turns a missing file into an error, where
    // LoadConfigFile alone would return true.
    std::ifstream exists(file, std::ios::binary);
    if (!exists) {
        *error = "cannot read the settings file " + file + ": " + std::strerror(errno);
        return false;
    }
    return LoadConfigFile(file, config, error);
}

std::string DatabaseTarget(const ServerConfig& config, const std::string& dataDir) {
    if (!config.database.empty()) return config.database;
    // An empty data directory means the current one, giving "./qdts.sqlite".
    return (dataDir.empty() ? std::string(".") : dataDir) + "/" + kSqliteFileName;
}

}  // namespace qdts
