// Texts made from stored records: a unit's history for people, and runs as
// CSV and JSON for other programs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qdts/records.h"

namespace qdts {

// "2026-12-12T20:20:48.123Z".
std::string UtcText(int64_t ms);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space may stand
// for the T), UTC, as milliseconds. False when the text is none of these.
bool ParseUtc(const std::string& text, int64_t* ms);
// Decimal, or hexadecimal with 0x.
bool ParseSerial(const std::string& text, uint64_t* serial);
std::string MacText(uint64_t mac);  // "5A:1D:40:00:20:01"

std::string UnitText(const UnitHistory& unit);
std::string SerialsText(const std::vector<SerialRecord>& serials);

// One CSV cell, RFC 4180 quoted; a text a spreadsheet would run as a formula
// (starting with =, +, -, @, tab or CR, but for a signed number) starts with
// an apostrophe. Every CSV the server writes goes through it.
std::string CsvField(const std::string& raw);

// One CSV line per result row or calibration item (a run without any: one line
// with those columns empty), RFC 4180 quoting, with a header line. With a
// zone (qdts/local_time.h) the time is that zone's, with its offset
// (column received_local), else UTC (column received_utc).
std::string RunsCsv(const std::vector<RunRecord>& runs, const std::string& zone = "");
// A JSON array of runs with their rows and items, as text (JsonText).
std::string RunsJson(const std::vector<RunRecord>& runs);
// The same array as a value, for answers that hold it among other things.
nlohmann::json RunsValue(const std::vector<RunRecord>& runs);
// One run as RunsJson writes each element (no line end): for answers written
// a page of runs at a time.
std::string RunJson(const RunRecord& run);

// {"address", "program", "version", "jig_code"}: a station wherever JSON names one.
nlohmann::json StationJson(const StationInfo& station);

// Indented by two, with a line end; invalid UTF-8 replaced, so that no stored
// text can make it throw.
std::string JsonText(const nlohmann::json& value);

}  // namespace qdts
