// Local time of the line: the dashboard's day and hour boundaries, its page
// times and qdts-admin's exports follow the zone of the setting "timezone"
// (an IANA name such as "Europe/Berlin", from the C library's zone database).
// An empty zone is UTC. Stored times stay UTC milliseconds; JSON stays UTC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdts {

// A wall-clock time in a zone, with the offset from UTC in force then.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int offsetSeconds = 0;     // local minus UTC
    std::string abbreviation;  // "CET", "CEST"; "UTC" for the empty zone
};

// True when name is a zone of the system's zone database (or empty: UTC).
bool ValidTimeZone(const std::string& name, std::string* error);

// The first conversion in a zone sets the environment variable TZ (under a
// lock; later ones in the same zone leave it): a program converts once before
// it starts threads, so that the environment never changes while they run.
LocalTime ToLocal(const std::string& zone, int64_t ms);

// The instant a wall-clock time names in the zone. A time the clocks skip
// (spring forward) is read with the offset before the change, so it lands the
// same distance after the change; a time that occurs twice (fall back) is the
// first of the two.
int64_t FromLocal(const std::string& zone, int year, int month, int day, int hour, int minute,
                  int second);

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]" (a space may stand for the T) read
// as a wall-clock time of the zone. False when the text is none of these.
bool ParseLocal(const std::string& zone, const std::string& text, int64_t* ms);

// The start of the local day that holds ms.
int64_t LocalDayStart(const std::string& zone, int64_t ms);

// The starts of the local hours (hourly) or days in [fromMs, toMs): fromMs
// first, then each local hour or midnight after it. A spring-forward day has
// 23 hours, a fall-back day 25 (the repeated hour twice, with its offset).
std::vector<int64_t> LocalBucketStarts(const std::string& zone, int64_t fromMs, int64_t toMs,
                                       bool hourly);

// "+02:00", "-03:30", "+00:00".
std::string OffsetText(int offsetSeconds);
// "2026-10-25 02:30:00" in the zone.
std::string LocalTimeText(const std::string& zone, int64_t ms);
// "2026-10-25T02:30:00.000+02:00": an exported time in the zone, with its offset.
std::string LocalIsoText(const std::string& zone, int64_t ms);

}  // namespace qdts
