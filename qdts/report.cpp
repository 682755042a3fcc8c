/*
 * Turns stored records into text: a history and a serial list for a terminal, CSV for
 * spreadsheets, and JSON. It also holds the parsers and formatters for times, serials and MAC
 * addresses that go with them. Stored text shown on a terminal passes through TerminalText so
 * control bytes appear as escapes, and every CSV cell passes through CsvField. RunsJson, RunJson
 * and RunsValue all build each element with RunObject, so the three agree on its shape. ParseUtc
 * validates through ParseDateFields, which converts with FieldsAsUtcMs and back again to reject
 * days a month lacks.
 */
#include "qdts/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "qdts/date_fields.h"
#include "qdts/local_time.h"
#include "qdts/protocol.h"

namespace qdts {

namespace {

// The size passed to Printable for the raw request line, shown only when an upload stored neither
// rows nor items.
constexpr size_t kLineShown = 160;

// A plain decimal number ("-0.5", "+12", "1.5E-3"): a value, not a formula.
bool IsPlainNumber(const std::string& text) {
    // Needs non-empty text, which CsvField checks first. One leading sign is skipped, and a sign
    // alone is not a number.
    const size_t start = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    char* end = nullptr;
    // strtod must consume everything after the sign. The letter test rules out hex, inf and nan,
    // which strtod would accept, and the first-character test rules out leading spaces and a
    // second sign. Examples: "-1.5E-3" passes, "-2+3" stops at '+', and "-inf" fails on its i.
    std::strtod(text.c_str() + start, &end);
    return end == text.c_str() + text.size() && text.find_first_of("xXnNiI") == std::string::npos &&
           (text[start] == '.' || (text[start] >= '0' && text[start] <= '9'));
}

// Stored text for a terminal: control characters (C0, DEL, C1) and the
// backslash shown as \xNN, so that a stored escape sequence cannot drive the
// terminal; other UTF-8 as it is.
std::string TerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A C1 control is U+0080 to U+009F, encoded as 0xC2 and a second byte; any second byte
        // below 0xA0 counts, both are escaped together and the loop skips the second.
        const bool c1 =
            c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // The backslash is escaped as well, so a stored literal "\x1b" cannot pass for an escaped
        // byte.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += Printable(std::string_view(text).substr(i, 1), 8);
        } else if (c1) {
            out += Printable(std::string_view(text).substr(i, 2), 8);
            ++i;
        } else {
            // All other bytes, including the rest of multi-byte UTF-8, pass through as they are.
            out += text[i];
        }
    }
    return out;
}

// The jig code is formatted from an integer, so only the stored texts need escaping.
std::string StationText(const StationInfo& station) {
    return TerminalText(station.program + " " + station.version) + " jig " +
           JigCodeText(station.jigCode) + " from " + TerminalText(station.address);
}

}  // namespace

std::string CsvField(const std::string& raw) {
    // A cell a spreadsheet would run as a formula (=, +, -, @, and a tab or CR
    // before one) gets a leading apostrophe, the spreadsheets' own mark for
    // text; numbers with a sign stay numbers.
    std::string text = raw;
    // IsPlainNumber is only consulted for text that starts with one of these, so "-0.5" stays a
    // number while "-2+3" and "\t=1" gain the apostrophe.
    if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos &&
        !IsPlainNumber(text)) {
        text.insert(text.begin(), '\'');
    }
    // Quoting happens after the apostrophe is inserted, so it sits inside the quotes: "\r=1"
    // becomes a quoted "'\r=1".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // Each quote is doubled, the RFC 4180 escape inside a quoted cell.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string UtcText(int64_t ms) {
    // Whole seconds go to gmtime_r and the remainder becomes the fraction: 1500 ms gives second 1
    // and ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

bool ParseDateFields(const std::string& text, DateFields* fields) {
    DateFields f;
    char separator = 0;
    int used = 0;
    bool ok = false;
    // Only lengths 10, 16 and 19 are tried. %n records how many characters were read, so trailing
    // text or short fields fail the check below. Fields absent from the form keep their DateFields
    // defaults.
    if (text.size() == 10) {
        ok = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &f.year, &f.month, &f.day, &used) == 3;
    } else if (text.size() == 16) {
        ok = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &f.year, &f.month, &f.day,
                         &separator, &f.hour, &f.minute, &used) == 6;
    } else if (text.size() == 19) {
        ok = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &f.year, &f.month, &f.day,
                         &separator, &f.hour, &f.minute, &f.second, &used) == 7;
    }
    if (!ok || used != static_cast<int>(text.size())) return false;
    // The 16- and 19-character forms need a T or a space between date and time; the 10-character
    // form leaves separator at 0.
    if (separator != 0 && separator != 'T' && separator != ' ') return false;
    if (f.year < 1970 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 ||
        f.minute > 59 || f.second > 59) {
        return false;
    }
    // A day the month does not have (February 30) moves into the next month.
    const std::time_t seconds = static_cast<std::time_t>(FieldsAsUtcMs(f) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // When timegm has rolled an overflowing day into the next month, the day read back differs:
    // day 31 in a 30-day month comes back as day 1.
    if (utc.tm_mday != f.day) return false;
    *fields = f;
    return true;
}

int64_t FieldsAsUtcMs(const DateFields& fields) {
    std::tm utc{};
    utc.tm_year = fields.year - 1900;
    utc.tm_mon = fields.month - 1;
    utc.tm_mday = fields.day;
    utc.tm_hour = fields.hour;
    utc.tm_min = fields.minute;
    utc.tm_sec = fields.second;
    // timegm, unlike mktime, takes the fields as UTC whatever the local zone; the result is whole
    // seconds times 1000.
    return static_cast<int64_t>(timegm(&utc)) * 1000;
}

bool ParseUtc(const std::string& text, int64_t* ms) {
    DateFields fields;
    if (!ParseDateFields(text, &fields)) return false;
    *ms = FieldsAsUtcMs(fields);
    return true;
}

bool ParseSerial(const std::string& text, uint64_t* serial) {
    // "0x" alone is not treated as hex, and it then fails the decimal digit test.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // With only digits allowed, strtoull's own leniency (spaces, a sign, its own 0x) never
    // applies.
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // errno catches overflow past 64 bits. Values above INT64_MAX are refused too, so the serial
    // fits the signed integer the queries bind.
    if (errno != 0 || value > static_cast<unsigned long long>(INT64_MAX)) return false;
    *serial = value;
    return true;
}

std::string MacText(uint64_t mac) {
    char text[24];
    // Only the low 48 bits are printed, most significant byte first.
    std::snprintf(
        text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
        static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
        static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
        static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return text;
}

std::string UnitText(const UnitHistory& unit) {
    std::string out = "Unit " + std::to_string(unit.serial) + "\n";
    if (unit.allocation) {
        const SerialRecord& a = *unit.allocation;
        // Every stored text in the history goes through TerminalText; times, ids and counts are
        // formatted here.
        out += "  serial allocated " + UtcText(a.allocatedMs) + " to " + StationText(a.station) +
               "; state " + TerminalText(a.state);
        if (a.reportedMs != 0) out += " (first upload " + UtcText(a.reportedMs) + ")";
        out += "\n";
    } else {
        out += "  serial not allocated by this server\n";
    }
    for (const MacRecord& mac : unit.macs) {
        out += "  mac " + MacText(mac.mac) + " allocated " + UtcText(mac.allocatedMs) + " to " +
               StationText(mac.station) + "\n";
    }
    if (unit.runs.empty()) out += "  no uploads\n";
    for (const RunRecord& run : unit.runs) {
        out += "  " + TerminalText(run.verb) + " upload #" + std::to_string(run.id) + " " +
               UtcText(run.receivedMs) + " from " + StationText(run.station) + ": " +
               std::to_string(run.verb == "cal" ? run.items.size() : run.rows.size()) +
               (run.verb == "cal" ? " items\n" : " rows\n");
        for (const ResultRow& row : run.rows) {
            out += "    " + TerminalText(row.name + " : " + row.result + " : " + row.detail) + "\n";
        }
        for (const CalibrationItem& item : run.items) {
            out += "    " + TerminalText(item.label + ": " + item.value) + "\n";
        }
        if (run.rows.empty() && run.items.empty() && !run.line.empty()) {
            out += "    line: " + Printable(run.line, kLineShown) + "\n";
        }
    }
    return out;
}

std::string SerialsText(const std::vector<SerialRecord>& serials) {
    std::string out;
    for (const SerialRecord& s : serials) {
        out += std::to_string(s.serial) + "  " + UtcText(s.allocatedMs) + "  " +
               StationText(s.station) + "\n";
    }
    return out;
}

std::string RunsCsv(const std::vector<RunRecord>& runs, const std::string& zone) {
    // The header names the time column after its clock, so a reader can tell UTC times from local
    // ones.
    std::string out = std::string("run_id,") + (zone.empty() ? "received_utc" : "received_local") +
                      ",serial,verb,station_address,program,version,jig_code,position,"
                      "name,result,detail\n";
    for (const RunRecord& run : runs) {
        // The run's columns are built once and begin each of its lines.
        const std::string head =
            std::to_string(run.id) + "," +
            (zone.empty() ? UtcText(run.receivedMs) : LocalIsoText(zone, run.receivedMs)) + "," +
            std::to_string(run.serial) + "," + CsvField(run.verb) + "," +
            CsvField(run.station.address) + "," + CsvField(run.station.program) + "," +
            CsvField(run.station.version) + "," + JigCodeText(run.station.jigCode) + ",";
        // Rows and items share one counter, numbered from 0, rows first.
        size_t position = 0;
        for (const ResultRow& row : run.rows) {
            out += head + std::to_string(position++) + "," + CsvField(row.name) + "," +
                   CsvField(row.result) + "," + CsvField(row.detail) + "\n";
        }
        for (const CalibrationItem& item : run.items) {
            // Calibration items leave the result cell empty and put their value in detail.
            out += head + std::to_string(position++) + "," + CsvField(item.label) + ",," +
                   CsvField(item.value) + "\n";
        }
        // A run with neither rows nor items still gets one line, with position, name, result and
        // detail empty.
        if (position == 0) out += head + ",,,\n";
    }
    return out;
}

namespace {

nlohmann::json RunObject(const RunRecord& run) {
    nlohmann::json rows = nlohmann::json::array();
    for (const ResultRow& row : run.rows) {
        rows.push_back({{"name", row.name}, {"result", row.result}, {"detail", row.detail}});
    }
    nlohmann::json items = nlohmann::json::array();
    for (const CalibrationItem& item : run.items) {
        nlohmann::json entry = {{"label", item.label}, {"value", item.value}};
        // number appears only when the item had a numeric value; the stored line passes through
        // ValidUtf8.
        if (item.hasNumber) entry["number"] = item.number;
        items.push_back(entry);
    }
    return {{"id", run.id},
            {"received", UtcText(run.receivedMs)},
            {"serial", run.serial},
            {"verb", run.verb},
            {"station", StationJson(run.station)},
            {"line", ValidUtf8(run.line)},
            {"rows", rows},
            {"items", items}};
}

}  // namespace

nlohmann::json RunsValue(const std::vector<RunRecord>& runs) {
    nlohmann::json list = nlohmann::json::array();
    // Kept as a JSON value, not text, for callers that place it inside a larger answer.
    for (const RunRecord& run : runs) list.push_back(RunObject(run));
    return list;
}

std::string RunsJson(const std::vector<RunRecord>& runs) {
    return JsonText(RunsValue(runs));
}

std::string RunJson(const RunRecord& run) {
    // Same dump settings as JsonText but without the line end, so elements can be joined into an
    // array one page at a time.
    return RunObject(run).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json StationJson(const StationInfo& station) {
    // jig_code is written as a number, not the hexadecimal text JigCodeText gives.
    return {{"address", station.address},
            {"program", station.program},
            {"version", station.version},
            {"jig_code", station.jigCode}};
}

std::string JsonText(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qdts
