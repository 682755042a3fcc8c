// Station configuration: the site settings file and the serial preset file,
// read once per run into the run's record.
#pragma once

#include <cstdint>

#include "run/context.h"

namespace qdt {

constexpr const char* kConfigFileName = "QDTestK5.cfg";
constexpr const char* kSerialPresetFileName = "QDTestK5_SN.cfg";

// Parses the file at path into table (at most maxEntries entries) and stores the
// number read in *count. 0, or 1 when the file cannot be opened (or an argument
// is missing); *count is then left as it was.
int32_t ReadConfigFile(const char* path, ConfigEntry* table, int32_t maxEntries, int32_t* count);
// Looks key up in the record's ConfigTable: 0 and its text (or number), or 1
// when absent.
int32_t GetConfigText(const RunRecord* record, const char* key, char (&out)[kConfigTextSize]);
int32_t GetConfigNumber(const RunRecord* record, const char* key, double* out);

}  // namespace qdt
