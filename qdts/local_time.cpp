#include "qdts/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "qdts/date_fields.h"

namespace qdts {

namespace {

constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;

// The C library converts in the zone of the environment variable TZ: every
// conversion sets it (when it is not already the zone asked for) and converts
// under this lock. Nothing else in the server reads local time (its log and
// its stored times are UTC), so the variable left set harms no other thread.
std::mutex& ZoneMutex() {
    static std::mutex mutex;
    return mutex;
}

void UseZoneLocked(const std::string& zone) {
    static std::string current;
    static bool set = false;
    if (set && current == zone) return;
    // The leading colon: a file of the zone database, never a POSIX rule.
    const std::string value = zone.empty() ? ":UTC" : ":" + zone;
    setenv("TZ", value.c_str(), 1);
    tzset();
    current = zone;
    set = true;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

LocalTime FromTm(const std::tm& tm) {
    LocalTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
    local.abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return local;
}

int OffsetAt(const std::string& zone, int64_t ms) {
    return ToLocal(zone, ms).offsetSeconds;
}

}  // namespace

bool ValidTimeZone(const std::string& name, std::string* error) {
    if (name.empty() || name == "UTC") return true;
    const bool safe = name.find("..") == std::string::npos && name[0] != '/' &&
                      name.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                          "0123456789/_+-") == std::string::npos;
    const char* dir = std::getenv("TZDIR");
    const std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
    char magic[4] = {};
    std::ifstream file(path, std::ios::binary);
    // A zone file of the database starts with "TZif"; the C library would
    // take any other name silently as UTC.
    if (safe && file.read(magic, sizeof magic) && std::string(magic, 4) == "TZif") return true;
    *error = "timezone: \"" + name +
             "\" is no zone of the system's zone database (an IANA name such as Europe/Berlin; "
             "is tzdata installed?)";
    return false;
}

LocalTime ToLocal(const std::string& zone, int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(FloorDiv(ms, 1000));
    std::tm tm{};
    {
        std::lock_guard<std::mutex> lock(ZoneMutex());
        UseZoneLocked(zone);
        localtime_r(&seconds, &tm);
    }
    LocalTime local = FromTm(tm);
    if (zone.empty()) local.abbreviation = "UTC";
    return local;
}

int64_t FromLocal(const std::string& zone, int year, int month, int day, int hour, int minute,
                  int second) {
    const int64_t wall = FieldsAsUtcMs(DateFields{year, month, day, hour, minute, second});
    // The offsets a day before and after: at most one change lies between.
    const int before = OffsetAt(zone, wall - kDayMs);
    const int after = OffsetAt(zone, wall + kDayMs);
    const int64_t early = wall - int64_t{before} * 1000;
    const int64_t late = wall - int64_t{after} * 1000;
    const bool earlyFits = OffsetAt(zone, early) == before;
    const bool lateFits = OffsetAt(zone, late) == after;
    if (earlyFits && lateFits) return early < late ? early : late;
    if (earlyFits) return early;
    if (lateFits) return late;
    return early;  // skipped: read with the offset before the change
}

bool ParseLocal(const std::string& zone, const std::string& text, int64_t* ms) {
    DateFields f;
    if (!ParseDateFields(text, &f)) return false;
    *ms = FromLocal(zone, f.year, f.month, f.day, f.hour, f.minute, f.second);
    return true;
}

int64_t LocalDayStart(const std::string& zone, int64_t ms) {
    const LocalTime local = ToLocal(zone, ms);
    return FromLocal(zone, local.year, local.month, local.day, 0, 0, 0);
}

std::vector<int64_t> LocalBucketStarts(const std::string& zone, int64_t fromMs, int64_t toMs,
                                       bool hourly) {
    std::vector<int64_t> starts;
    int64_t start = fromMs;
    while (start < toMs) {
        starts.push_back(start);
        const LocalTime local = ToLocal(zone, start);
        int64_t next = 0;
        if (hourly) {
            // The next instant at minute 0 of a local hour: an hour on from
            // this hour's start, unless a change of offset moved the minutes.
            const int64_t intoHour = (int64_t{local.minute} * 60 + local.second) * 1000 +
                                     (start - FloorDiv(start, 1000) * 1000);
            next = start - intoHour + kHourMs;
            const LocalTime then = ToLocal(zone, next);
            next -= (int64_t{then.minute} * 60 + then.second) * 1000;
            if (next <= start) next += kHourMs;
        } else {
            // Midnight of the next day: noon of this day plus a day is on the
            // next day whatever the offsets do.
            const int64_t noon = FromLocal(zone, local.year, local.month, local.day, 12, 0, 0);
            next = LocalDayStart(zone, noon + kDayMs);
        }
        start = next;
    }
    return starts;
}

std::string OffsetText(int offsetSeconds) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const int magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", sign, magnitude / 3600 % 100,
                  magnitude / 60 % 60);
    return text;
}

std::string LocalTimeText(const std::string& zone, int64_t ms) {
    const LocalTime t = ToLocal(zone, ms);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year % 10000, t.month,
                  t.day, t.hour, t.minute, t.second);
    return text;
}

std::string LocalIsoText(const std::string& zone, int64_t ms) {
    const LocalTime t = ToLocal(zone, ms);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year % 10000, t.month,
                  t.day, t.hour, t.minute, t.second,
                  static_cast<int>(ms - FloorDiv(ms, 1000) * 1000));
    return text + OffsetText(t.offsetSeconds);
}

}  // namespace qdts
