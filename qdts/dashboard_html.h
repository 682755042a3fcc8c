// The dashboard's pages as HTML text, and their data as JSON. Everything stored
// came from stations and units, so every stored text is escaped wherever it
// appears (element text and attribute values); the charts are SVG drawn here,
// so the pages need no script at all.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qdts/dashboard_queries.h"
#include "qdts/records.h"

namespace qdts {

// Text safe inside HTML element content and quoted attribute values.
std::string HtmlEscape(std::string_view text);
// Text safe as one value of a URL query string (percent-encoded UTF-8).
std::string UrlEncode(std::string_view text);

// "QDTestK5 test": the group the dashboard counts a run in (the station
// program's name and its upload verb, which tells the calibration station's
// "test" from the other stations' "qtest").
std::string ProgramLabel(const std::string& program, const std::string& verb);

// A percentage with one decimal ("96.3%"), or "-" when there is nothing to divide.
std::string PercentText(int64_t part, int64_t whole);

// The period an overview page shows, with what its form said.
struct PeriodView {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool hourly = true;
};

// valuesLeft: the panel of the serials and MACs left (ValuesLeftPanel), shown
// below the summary cards.
std::string OverviewPage(const Overview& overview, const PeriodView& period,
                         const std::string& valuesLeft = "");
std::string UnitPage(const UnitHistory& unit);
// The search form, the stations that uploaded and (when a station was chosen)
// its newest runs.
std::string SearchPage(const std::string& serialText, const std::string& program,
                       const std::string& address, const std::vector<StationSummary>& stations,
                       const std::vector<RunSummary>* runs);
std::string ErrorPage(int status, const std::string& message);

// The dashboard's one style sheet (served as /static/dashboard.css).
const char* DashboardCss();

nlohmann::json OverviewJson(const Overview& overview);
nlohmann::json UnitJson(const UnitHistory& unit);
nlohmann::json StationsJson(const std::vector<StationSummary>& stations);
// Dumped with invalid UTF-8 replaced, so that no stored text can make it throw.
std::string JsonText(const nlohmann::json& value);

}  // namespace qdts
