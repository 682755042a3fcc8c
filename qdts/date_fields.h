// Dates and times as requests, settings and the export's arguments write
// them: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (a space may take
// the place of the T). One parser for the readings as UTC (report.h) and as
// local time (local_time.h).
#pragma once

#include <cstdint>
#include <string>

namespace qdts {

struct DateFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// False when text is not one of the forms above or names no calendar day
// (February 30) or time, or a year before 1970.
bool ParseDateFields(const std::string& text, DateFields* fields);
// The fields read as UTC, in milliseconds since the epoch.
int64_t FieldsAsUtcMs(const DateFields& fields);

}  // namespace qdts
