// Texts the dashboard's pages, charts and JSON share: times, percentages and
// the names it groups runs by.
#pragma once

#include <cstdint>
#include <string>

namespace qdts {

constexpr int64_t kDashboardDayMs = 24 * 3600 * 1000LL;

// "2026-12-12 14:03:07" in the zone (empty: UTC; qdts/local_time.h).
std::string TimeText(const std::string& zone, int64_t ms);
// "2026-12-12" in the zone.
std::string DateText(const std::string& zone, int64_t ms);
// "0x1AD2A3AB": a serial as the station's request lines carry it.
std::string SerialHex(uint64_t serial);

// "QDTestK5 test": the group the dashboard counts a run in (the station
// program's name and its upload verb, which tells the calibration station's
// "test" from the other stations' "qtest").
std::string ProgramLabel(const std::string& program, const std::string& verb);

// A percentage with one decimal ("96.3%"), or "-" when there is nothing to divide.
std::string PercentText(int64_t part, int64_t whole);

}  // namespace qdts
