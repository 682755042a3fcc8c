/*
 * Renders the HTML pages of a read-only test-results dashboard: overview, stations, live
 * connections, measurement lists, a single measurement, a unit's history, search and error. Each
 * public page function builds a body in an Html builder from local helpers (tables, cards, preset
 * period links, download links) and passes it to Page. Page wraps the body in the shared head,
 * navigation, quick serial form and a footer naming the time zone. Period pages take a PeriodView
 * whose zone, fromMs, toMs and hourly flag drive the headings and the query strings of preset
 * links, forms and API downloads, so each link reproduces the period on screen. Records arrive
 * already computed, except the single measurement page, which computes its series statistics with
 * StatsOf.
 */
#include "qdts/dashboard_pages.h"

#include <cstdio>
#include <initializer_list>

#include "qdts/clock.h"
#include "qdts/dashboard_charts.h"
#include "qdts/dashboard_format.h"
#include "qdts/html.h"
#include "qdts/local_time.h"
#include "qdts/protocol.h"
#include "qdts/report.h"

namespace qdts {

namespace {

// The whole line, however long the server lets it be (non-printable bytes shown as \xNN).
constexpr size_t kLineShown = 1 << 22;

// The serial is both the last segment of the /unit/ path and the link text; the live table and the
// recent-runs table use it.
Html UnitLink(uint64_t serial) {
    Html link;
    link << "<a href=\"/unit/"_html << serial << "\">"_html << serial << "</a>"_html;
    return link;
}

// Program and version come first, then a muted span with the jig code from JigCodeText and the
// station address; runs, live rows, station rows, allocations and MACs all name their station this
// way.
Html StationCell(const StationInfo& station) {
    Html cell;
    cell << station.program << " " << station.version << " <span class=\"muted\">jig "_html
         << JigCodeText(station.jigCode) << " at " << station.address << "</span>"_html;
    return cell;
}

// The CSS class of a row's result word: only known words become classes.
Markup ResultClass(const std::string& result) {
    // Exact, case-sensitive comparisons: "passed" or an unknown word falls through to r-other.
    if (result == "Passed") return "r-passed"_html;
    if (result == "Warning") return "r-warning"_html;
    if (result == "Error") return "r-error"_html;
    if (result == "Fatal") return "r-fatal"_html;
    if (result == "Skipped") return "r-skipped"_html;
    return "r-other"_html;
}

// Only two states: callers drop the badge for calibration uploads instead of passing a third kind.
Markup Badge(bool passed) {
    return passed ? "<span class=\"badge pass\">Passed</span>"_html
                  : "<span class=\"badge fail\">Failed</span>"_html;
}

// refreshSeconds: the page reloads itself this often (0: never); a meta
// refresh, which needs no script.
std::string Page(const std::string& zone, const std::string& title, const Html& body,
                 int refreshSeconds = 0) {
    Html page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"_html;
    // Zero or a negative value leaves the meta tag out, so a page reloads only when a positive
    // interval is given; LivePage is the only caller here that passes one.
    if (refreshSeconds > 0)
        page.Format("<meta http-equiv=\"refresh\" content=\"%d\">", refreshSeconds);
    // The title is followed by " - QDTS". The footer says UTC for an empty zone, as ErrorPage
    // passes, and otherwise names the zone in parentheses.
    page << "<title>"_html << title
         << " - QDTS</title><link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head>"
            "<body><header><a class=\"brand\" href=\"/\">QDTS</a>"
            "<nav><a href=\"/\">Overview</a><a href=\"/stations\">Stations</a>"
            "<a href=\"/live\">Live</a><a href=\"/measurements\">Measurements</a>"
            "<a href=\"/search\">Search</a></nav>"
            "<form class=\"quick\" action=\"/search\" method=\"get\">"
            "<input name=\"serial\" placeholder=\"Serial (decimal or 0x hex)\" "
            "aria-label=\"Serial\"><button>Find unit</button></form></header><main>"_html
         << body << "</main><footer>Times are "_html
         << (zone.empty() ? "UTC" : "local time (" + zone + ")")
         << ". Read-only view of the test server's records.</footer></body></html>\n"_html;
    return page.str();
}

// Builds a link to the root page for a period, written as dates in the zone with &amp; because it
// lands in an href. The presets pass local day starts, so writing them as dates loses nothing;
// "to" is exclusive, so Today runs from today's date to tomorrow's.
Html PeriodQuery(const std::string& zone, int64_t fromMs, int64_t toMs, bool hourly) {
    Html query;
    query << "/?from="_html << DateText(zone, fromMs) << "&amp;to="_html << DateText(zone, toMs)
          << (hourly ? "&amp;bucket=hour"_html : "&amp;bucket=day"_html);
    return query;
}

Html PeriodLinks(const PeriodView& period) {
    const std::string& zone = period.zone;
    // Local days: a day with a change of clocks is 23 or 25 hours long.
    const auto dayStart = [&zone](int64_t dayStartMs, int days) {
        // Moves half a day past the start before stepping whole days, then snaps back with
        // LocalDayStart, so a 23- or 25-hour day still lands in the intended day. For example,
        // with days 1 the point is 36 hours after today's start, which falls inside tomorrow
        // whether today lasts 23 or 25 hours; LocalDayStart then returns tomorrow's midnight.
        return LocalDayStart(zone, dayStartMs + kDashboardDayMs / 2 + days * kDashboardDayMs);
    };
    // Every preset is counted from the start of the current local day, read from the clock when
    // the page is built.
    const int64_t today = LocalDayStart(zone, NowMs());
    struct Preset {
        const char* name;
        int64_t from;
        int64_t to;
        bool hourly;
    };
    // Every preset but Yesterday ends at tomorrow's start, so it includes today. Last 7 days
    // starts six days back: today plus the six days before it makes seven.
    const Preset presets[] = {
        {"Today", today, dayStart(today, 1), true},
        {"Yesterday", dayStart(today, -1), today, true},
        {"Last 7 days", dayStart(today, -6), dayStart(today, 1), false},
        {"Last 30 days", dayStart(today, -29), dayStart(today, 1), false},
    };
    Html out;
    out << "<p class=\"presets\">"_html;
    for (const Preset& p : presets) {
        // A preset is marked only when both bounds match the shown period exactly; a period
        // entered through the form matches none.
        const bool current = p.from == period.fromMs && p.to == period.toMs;
        out << "<a"_html << (current ? " class=\"current\""_html : ""_html) << " href=\""_html
            << PeriodQuery(zone, p.from, p.to, p.hourly) << "\">"_html << p.name << "</a>"_html;
    }
    // The last day of the period, as the form shows it (the period ends before "to").
    out << "</p><form class=\"period\" action=\"/\" method=\"get\">"
           "<label>From <input type=\"date\" name=\"from\" value=\""_html
        << DateText(zone, period.fromMs)
        << "\"></label><label>To (exclusive) <input type=\"date\" name=\"to\" value=\""_html
        << DateText(zone, period.toMs)
        << "\"></label><label>Per <select name=\"bucket\"><option value=\"hour\""_html
        << (period.hourly ? " selected"_html : ""_html)
        << ">hour</option><option value=\"day\""_html
        << (period.hourly ? ""_html : " selected"_html)
        << ">day</option></select></label><button>Show</button></form>"_html;
    return out;
}

// The start of a table up to its body: its id or class attribute and its
// column heads (numeric columns right-aligned).
struct Column {
    // head is written as the column's text; numeric adds class "n", which the stylesheet can
    // right-align.
    const char* head;
    bool numeric = false;
};
// Returns the table open up to its tbody; each caller writes its rows and closes with
// </tbody></table> itself.
Html TableStart(const Markup& attribute, std::initializer_list<Column> columns) {
    Html out;
    out << "<table "_html << attribute << "><thead><tr>"_html;
    for (const Column& c : columns) {
        out << (c.numeric ? "<th class=\"n\">"_html : "<th>"_html) << c.head << "</th>"_html;
    }
    out << "</tr></thead><tbody>"_html;
    return out;
}

// The links that download what a page shows.
Html Downloads(const std::string& csv, const std::string& json) {
    // The two links carry fixed ids and the download attribute, so the browser saves the target
    // instead of showing it.
    Html out;
    out << "<p class=\"downloads\">Download: <a id=\"download-csv\" href=\""_html << csv
        << "\" download>CSV</a> <a id=\"download-json\" href=\""_html << json
        << "\" download>JSON</a></p>"_html;
    return out;
}

// The downloads of an API path (its CSV is PATH.csv) with the query given.
Html ApiDownloads(const std::string& path, const std::string& query) {
    // "?query" is appended only when a query exists. For example, path /api/overview with query
    // "from=X" gives /api/overview.csv?from=X for CSV and /api/overview?from=X for JSON.
    const std::string suffix = query.empty() ? "" : "?" + query;
    return Downloads(path + ".csv" + suffix, path + suffix);
}

std::string PeriodParams(const PeriodView& period) {
    // Replaces the character at index 10, the one right after a ten-character date, with T and
    // URL-encodes each bound. The bucket follows the hourly flag, so the downloads hold the same
    // buckets as the chart.
    return "from=" + UrlEncode(LocalTimeText(period.zone, period.fromMs).replace(10, 1, "T")) +
           "&to=" + UrlEncode(LocalTimeText(period.zone, period.toMs).replace(10, 1, "T")) +
           (period.hourly ? "&bucket=hour" : "&bucket=day");
}

std::string Duration(int64_t ms) {
    // A negative span, such as a start time later than nowMs, shows "-".
    if (ms < 0) return "-";
    // Integer division drops partial seconds: 125999 ms is 125 s.
    const int64_t seconds = ms / 1000;
    char text[32];
    // From an hour up, seconds are dropped: 3725 s gives "1 h 02 min". Below that, 125 s gives "2
    // min 05 s"; minutes and seconds are zero-padded to two digits.
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld h %02lld min",
                      static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

Html LiveTable(const std::string& zone, const std::vector<LiveStation>& live, int64_t nowMs) {
    Html out;
    // With no connections the page gets a paragraph with id no-live instead of an empty table.
    if (live.empty()) {
        out << "<p class=\"muted\" id=\"no-live\">No station is connected now.</p>"_html;
        return out;
    }
    out << TableStart("id=\"live\""_html,
                      {{"Station"}, {"Testing"}, {"Since"}, {"Connected since"}, {"Last request"}});
    for (const LiveStation& l : live) {
        out << "<tr data-connection=\""_html << l.connection << "\"><td>"_html
            << StationCell(l.station) << "</td><td data-field=\"serial\">"_html;
        // Without a serial the else branch closes the Testing cell and opens an empty Since cell;
        // the shared "</td>" that follows closes Since in both branches.
        if (l.hasSerial) {
            // Elapsed times are measured from the caller's nowMs, not the clock, so all rows of
            // one page share one moment.
            out << UnitLink(l.serial) << "</td><td>"_html << TimeText(zone, l.serialSinceMs)
                << " <span class=\"muted\">("_html << Duration(nowMs - l.serialSinceMs)
                << ")</span>"_html;
        } else {
            out << "<span class=\"muted\">not known yet</span></td><td>"_html;
        }
        out << "</td><td>"_html << TimeText(zone, l.station.helloMs)
            << " <span class=\"muted\">("_html << Duration(nowMs - l.station.helloMs)
            << ")</span></td><td>"_html << TimeText(zone, l.lastRequestMs) << "</td></tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

Html StationYieldsTable(const std::string& zone, const std::vector<StationYield>& stations) {
    Html out;
    if (stations.empty()) {
        out << "<p class=\"muted\" id=\"no-stations\">No results uploaded in this period.</p>"_html;
        return out;
    }
    out << TableStart("id=\"station-yields\""_html, {{"Address"},
                                                     {"Jig"},
                                                     {"Program"},
                                                     {"Units tested", true},
                                                     {"Units passed", true},
                                                     {"First-pass yield", true},
                                                     {"Units per hour", true},
                                                     {"Test time median", true},
                                                     {"p90", true},
                                                     {"Last seen"}});
    for (const StationYield& s : stations) {
        char perHour[32];
        // One decimal place: 12.345 units per hour prints as 12.3.
        std::snprintf(perHour, sizeof perHour, "%.1f", s.unitsPerHour);
        // The address links to the search page filtered by the row's program and address, both
        // URL-encoded. First-pass yield is firstPassed over firstRuns as PercentText writes it.
        out << "<tr data-address=\""_html << s.address << "\"><td><a href=\"/search?program="_html
            << UrlEncode(s.program) << "&amp;address="_html << UrlEncode(s.address) << "\">"_html
            << s.address << "</a></td><td>"_html << JigCodeText(s.jigCode) << "</td><td>"_html
            << s.program << "</td><td class=\"n\" data-field=\"units-tested\">"_html
            << s.counts.unitsTested << "</td><td class=\"n\" data-field=\"units-passed\">"_html
            << s.counts.unitsPassed << "</td><td class=\"n\" data-field=\"first-pass-yield\">"_html
            << PercentText(s.counts.firstPassed, s.counts.firstRuns)
            << "</td><td class=\"n\" data-field=\"units-per-hour\">"_html << perHour
            << "</td><td class=\"n\" data-field=\"median-test-time\">"_html
            << Duration(s.medianTestMs) << "</td><td class=\"n\" data-field=\"p90-test-time\">"_html
            << Duration(s.p90TestMs) << "</td><td>"_html << TimeText(zone, s.lastSeenMs)
            << "</td></tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

// field becomes the data-field of the value div. Callers pass an empty note when there is nothing
// to add.
Html Card(const char* field, const char* name, const std::string& value, const std::string& note) {
    Html card;
    card << "<div class=\"card\"><div class=\"name\">"_html << name
         << "</div><div class=\"value\" data-field=\""_html << field << "\">"_html << value
         << "</div><div class=\"note\">"_html << note << "</div></div>"_html;
    return card;
}

Html ParetoTable(const std::vector<FailureCause>& pareto) {
    Html out;
    // With no failures nothing is written, not even an empty table; the caller's heading still
    // appears.
    if (pareto.empty()) return out;
    int64_t all = 0;
    // The total of all causes is the denominator of the Cumulative column.
    for (const FailureCause& cause : pareto) all += cause.count;
    out << TableStart(
        "id=\"pareto\""_html,
        {{"Test"}, {"Failures", true}, {"Cumulative", true}, {"Most common details"}});
    int64_t running = 0;
    for (const FailureCause& cause : pareto) {
        // The running share follows the list's own order. With counts 6, 3 and 1, the column shows
        // 6/10, 9/10 and 10/10 as PercentText renders them.
        running += cause.count;
        out << "<tr><td>"_html << cause.test << "</td><td class=\"n\">"_html << cause.count
            << "</td><td class=\"n\">"_html << PercentText(running, all)
            << "</td><td><ul class=\"details\">"_html;
        for (const FailureDetail& detail : cause.details) {
            out << "<li><span class=\"count\">"_html << detail.count << "&times;</span> "_html
                << detail.detail << "</li>"_html;
        }
        out << "</ul></td></tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

Html CountsCells(const YieldCounts& c) {
    Html cells;
    // Used for program rows. First-pass yield shows the percentage and the raw fraction after it,
    // e.g. 45/50.
    cells << "<td class=\"n\" data-field=\"runs\">"_html << c.runs
          << "</td><td class=\"n\" data-field=\"runs-passed\">"_html << c.runsPassed
          << "</td><td class=\"n\" data-field=\"units-tested\">"_html << c.unitsTested
          << "</td><td class=\"n\" data-field=\"units-passed\">"_html << c.unitsPassed
          << "</td><td class=\"n\" data-field=\"first-pass-yield\">"_html
          << PercentText(c.firstPassed, c.firstRuns) << " <span class=\"muted\">("_html
          << c.firstPassed << "/" << c.firstRuns << ")</span></td>"_html;
    return cells;
}

Html ProgramsTable(const std::vector<ProgramYield>& programs) {
    Html out;
    if (programs.empty()) {
        out << "<p class=\"muted\" id=\"no-runs\">No results uploaded in this period.</p>"_html;
        return out;
    }
    out << TableStart("id=\"programs\""_html, {{"Station program"},
                                               {"Runs", true},
                                               {"Runs passed", true},
                                               {"Units tested", true},
                                               {"Units passed", true},
                                               {"First-pass yield", true}});
    for (const ProgramYield& p : programs) {
        // The label combines program and verb, but the link filters by program alone, so the
        // search lists every verb of that program.
        const std::string label = ProgramLabel(p.program, p.verb);
        out << "<tr data-program=\""_html << label << "\"><td><a href=\"/search?program="_html
            << UrlEncode(p.program) << "\">"_html << label << "</a></td>"_html
            << CountsCells(p.counts) << "</tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

Html RunSection(const std::string& zone, const RunRecord& run) {
    // The verb "cal" marks a calibration upload: its heading says "Calibration upload" and it gets
    // no pass/fail badge.
    const bool calibration = run.verb == "cal";
    // A run passes only when it has rows and every row's result equals kResultPassed. A run with
    // no rows counts as failed.
    bool passed = !run.rows.empty();
    for (const ResultRow& row : run.rows) passed = passed && row.result == kResultPassed;
    Html out;
    out << "<section class=\"run\" data-run-id=\""_html << run.id << "\" data-verb=\""_html
        << run.verb << "\"><h3>"_html << (calibration ? "Calibration upload" : "Run") << " #"
        << run.id << " <span class=\"muted\">"_html << run.verb << ", "
        << TimeText(zone, run.receivedMs) << ", " << StationCell(run.station) << "</span> "_html
        << (calibration ? ""_html : Badge(passed)) << "</h3>"_html;
    // Result rows and calibration items each get their own table, and a run can carry both.
    if (!run.rows.empty()) {
        out << TableStart("class=\"rows\""_html, {{"Test"}, {"Result"}, {"Detail"}});
        for (const ResultRow& row : run.rows) {
            out << "<tr class=\""_html << ResultClass(row.result) << "\"><td>"_html << row.name
                << "</td><td>"_html << row.result << "</td><td>"_html << row.detail
                << "</td></tr>"_html;
        }
        out << "</tbody></table>"_html;
    }
    if (!run.items.empty()) {
        out << TableStart("class=\"items\""_html, {{"Calibration item"}, {"Value"}});
        for (const CalibrationItem& item : run.items) {
            out << "<tr><td>"_html << item.label << "</td><td>"_html << item.value
                << "</td></tr>"_html;
        }
        out << "</tbody></table>"_html;
    }
    // Shown only when both lists are empty, so a section is never left with no content.
    if (run.rows.empty() && run.items.empty()) {
        out << "<p class=\"muted\">Nothing in the upload.</p>"_html;
    }
    // The raw request line sits in a collapsed details element, with non-printable bytes rendered
    // by Printable up to kLineShown bytes.
    out << "<details><summary>Request line as received</summary><pre>"_html
        << Printable(run.line, kLineShown) << "</pre></details></section>"_html;
    return out;
}

Html RecentRunsTable(const std::string& zone, const std::vector<RunSummary>& runs) {
    Html out;
    if (runs.empty()) {
        out << "<p class=\"muted\">None.</p>"_html;
        return out;
    }
    out << TableStart("id=\"runs\""_html, {{"Received"},
                                           {"Serial"},
                                           {"Upload"},
                                           {"Station"},
                                           {"Rows", true},
                                           {"Failed", true},
                                           {"Result"}});
    for (const RunSummary& run : runs) {
        // Calibration rows show "-" in Result instead of a badge, matching RunSection.
        const bool calibration = run.verb == "cal";
        out << "<tr><td>"_html << TimeText(zone, run.receivedMs) << "</td><td>"_html
            << UnitLink(run.serial) << "</td><td>"_html << run.verb << "</td><td>"_html
            << StationCell(run.station) << "</td><td class=\"n\">"_html << run.rows
            << "</td><td class=\"n\">"_html << run.failedRows << "</td><td>"_html
            << (calibration ? "-"_html : Badge(run.passed)) << "</td></tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

Html StationsTable(const std::string& zone, const std::vector<StationSummary>& stations) {
    Html out;
    if (stations.empty()) {
        out << "<p class=\"muted\">No station has uploaded yet.</p>"_html;
        return out;
    }
    out << TableStart("id=\"stations\""_html,
                      {{"Station"}, {"Address"}, {"Uploads", true}, {"Last upload"}});
    for (const StationSummary& s : stations) {
        // The whole station cell links to the search page filtered by that station's program and
        // address; the address is also repeated in its own column.
        out << "<tr><td><a href=\"/search?program="_html << UrlEncode(s.station.program)
            << "&amp;address="_html << UrlEncode(s.station.address) << "\">"_html
            << StationCell(s.station) << "</a></td><td>"_html << s.station.address
            << "</td><td class=\"n\">"_html << s.runs << "</td><td>"_html
            << TimeText(zone, s.lastMs) << "</td></tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

std::string FigureText(double v) {
    char text[40];
    // %.6g keeps six significant digits: 1234567.0 prints as 1.23457e+06, and 0.0001234567 prints
    // as 0.000123457.
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

std::string OptionalFigure(const std::optional<double>& v) {
    // An absent value, such as a missing limit or Cpk, prints as "-".
    return v ? FigureText(*v) : "-";
}

// from and to of a period, for the measurement pages' links.
std::string PeriodOnly(const PeriodView& period) {
    // Same form as PeriodParams but with no bucket parameter.
    return "from=" + UrlEncode(LocalTimeText(period.zone, period.fromMs).replace(10, 1, "T")) +
           "&to=" + UrlEncode(LocalTimeText(period.zone, period.toMs).replace(10, 1, "T"));
}

std::string MeasurementQuery(const std::string& name, const std::string& station,
                             const PeriodView& period) {
    // name comes first, station only when non-empty, then the period. For example, name "vbat"
    // with no station gives name=vbat&from=...&to=....
    std::string query = "name=" + UrlEncode(name);
    if (!station.empty()) query += "&station=" + UrlEncode(station);
    return query + "&" + PeriodOnly(period);
}

// Today, the last 7 and the last 30 days, for a page at path with query
// (without its period).
Html MeasurementPeriods(const std::string& path, const std::string& query,
                        const PeriodView& period) {
    const std::string& zone = period.zone;
    const int64_t today = LocalDayStart(period.zone, NowMs());
    // 1.5 days past today's start, snapped back, is tomorrow's start even when today is 23 or 25
    // hours long.
    const int64_t tomorrow = LocalDayStart(zone, today + kDashboardDayMs + kDashboardDayMs / 2);
    const struct {
        const char* name;
        int days;
    } presets[] = {{"Today", 0}, {"Last 7 days", 6}, {"Last 30 days", 29}};
    Html out;
    out << "<p class=\"presets\">"_html;
    for (const auto& p : presets) {
        // The copy keeps the zone and the other fields of the shown period; only the bounds
        // change.
        PeriodView shown = period;
        // Steps back p.days whole days, with half a day added so a clock change cannot land in the
        // wrong day: 0 gives today alone, 6 gives seven days, 29 gives thirty.
        shown.fromMs = LocalDayStart(zone, today + kDashboardDayMs / 2 - p.days * kDashboardDayMs);
        shown.toMs = tomorrow;
        const bool current = shown.fromMs == period.fromMs && shown.toMs == period.toMs;
        // An ampersand follows the query only when it is non-empty, e.g. /measurements?from=...
        // with no station filter, and /measurement?name=x&from=... with one.
        out << "<a"_html << (current ? " class=\"current\""_html : ""_html) << " href=\""_html
            << path << "?" << (query.empty() ? "" : query + "&") << PeriodOnly(shown) << "\">"_html
            << p.name << "</a>"_html;
    }
    out << "</p>"_html;
    return out;
}

Html StatsCells(const SeriesStats& s) {
    Html cells;
    // The mean needs at least one point and sigma needs valid limits; otherwise each shows "-".
    // The order of these eight cells must match kStatsColumns.
    cells << "<td class=\"n\" data-field=\"count\">"_html << static_cast<uint64_t>(s.count)
          << "</td><td class=\"n\" data-field=\"mean\">"_html
          << (s.count > 0 ? FigureText(s.limits.mean) : "-") << "</td><td class=\"n\">"_html
          << (s.limits.valid ? FigureText(s.limits.sigma) : "-") << "</td><td>"_html << s.unit
          << "</td><td class=\"n\">"_html << OptionalFigure(s.low) << "</td><td class=\"n\">"_html
          << OptionalFigure(s.high) << "</td><td class=\"n\" data-field=\"cpk\">"_html
          << OptionalFigure(s.cpk) << "</td><td data-field=\"rules\">"_html;
    // Each run rule the series breaks gets its own warning span in the last cell.
    for (const RuleHit& hit : s.hits) {
        cells << "<span class=\"warning\">"_html << RunRuleText(hit.rule) << "</span> "_html;
    }
    cells << "</td>"_html;
    return cells;
}

// Heads of the eight StatsCells cells, in the same order; change the two together or the columns
// shift.
const Column kStatsColumns[] = {{"Count", true}, {"Mean", true}, {"Sigma", true}, {"Unit"},
                                {"Low", true},   {"High", true}, {"Cpk", true},   {"Run rules"}};

Html SummariesTable(const char* id, const std::vector<MeasurementSummary>& list,
                    const PeriodView& period, bool nameColumn) {
    Html out;
    // With an empty list the page gets a paragraph with id no-measurements instead of a table.
    if (list.empty()) {
        out << "<p class=\"muted\" id=\"no-measurements\">No measurements in this period.</p>"_html;
        return out;
    }
    // The head is built by hand because TableStart takes only an initializer_list and the leading
    // columns depend on nameColumn. Those leading columns are never numeric.
    std::vector<Column> columns;
    if (nameColumn) columns.push_back({"Measurement"});
    columns.push_back({"Station"});
    out << "<table id=\""_html << id << "\"><thead><tr>"_html;
    for (const Column& c : columns) out << "<th>"_html << c.head << "</th>"_html;
    for (const Column& c : kStatsColumns) {
        out << (c.numeric ? "<th class=\"n\">"_html : "<th>"_html) << c.head << "</th>"_html;
    }
    out << "</tr></thead><tbody>"_html;
    for (const MeasurementSummary& m : list) {
        out << "<tr data-name=\""_html << m.name << "\" data-station=\""_html << m.station
            << "\">"_html;
        if (nameColumn) {
            // The name links to the single measurement page for this name and station over the
            // same period.
            out << "<td><a href=\"/measurement?"_html << MeasurementQuery(m.name, m.station, period)
                << "\">"_html << m.name << "</a></td>"_html;
        }
        // An empty station marks the row that covers all stations, shown as "all".
        out << "<td>"_html << (m.station.empty() ? "all" : m.station) << "</td>"_html
            << StatsCells(m.stats) << "</tr>"_html;
    }
    out << "</tbody></table>"_html;
    return out;
}

}  // namespace

// Marks each drifting measurement, with the station, the time it began drifting, the run rule and
// the first serial involved, as a link to its measurement page over the current period.
std::string DriftPanel(const std::vector<DriftFlag>& flags, const PeriodView& period) {
    Html out;
    // With no flags the result is an empty string, which adds nothing to a page.
    if (flags.empty()) return out.str();
    out << "<section id=\"drift\" class=\"drift\"><h2>Drifting measurements</h2><ul>"_html;
    for (const DriftFlag& f : flags) {
        out << "<li class=\"warning drift-flag\" data-name=\""_html << f.name
            << "\" data-station=\""_html << f.station << "\"><a href=\"/measurement?"_html
            << MeasurementQuery(f.name, f.station, period) << "\">"_html << f.name << " on station "
            << f.station << " drifting since " << TimeText(period.zone, f.sinceMs)
            << "</a> <span class=\"muted\">("_html << RunRuleText(f.rule) << ", from unit "
            << f.sinceSerial << ")</span></li>"_html;
    }
    out << "</ul></section>"_html;
    return out.str();
}

std::string MeasurementsPage(const std::vector<MeasurementSummary>& list, const PeriodView& period,
                             const std::string& station) {
    const std::string& zone = period.zone;
    Html body;
    const std::string first = DateText(zone, period.fromMs);
    // toMs - 1 is the last millisecond before the exclusive end, so its date is the period's last
    // day. A one-day period gives first == last and a single date in the heading.
    const std::string last = DateText(zone, period.toMs - 1);
    body << "<h1>Measurements, "_html << (first == last ? first : first + " to " + last)
         << "</h1>"_html
         << MeasurementPeriods("/measurements",
                               station.empty() ? "" : "station=" + UrlEncode(station), period)
         << "<form class=\"period\" action=\"/measurements\" method=\"get\">"
            "<label>Station <input name=\"station\" value=\""_html
         << station
         << "\" placeholder=\"all (address)\"></label>"
            "<input type=\"hidden\" name=\"from\" value=\""_html
         << LocalTimeText(zone, period.fromMs).replace(10, 1, "T")
         << "\"><input type=\"hidden\" name=\"to\" value=\""_html
         << LocalTimeText(zone, period.toMs).replace(10, 1, "T")
         << "\"><button>Show</button></form>"_html;
    // The downloads get the period, then the station filter, matching what the table shows.
    std::string query = PeriodOnly(period);
    if (!station.empty()) query += "&station=" + UrlEncode(station);
    body << ApiDownloads("/api/measurements", query)
         << SummariesTable("measurements", list, period, true)
         << "<p class=\"muted\">Sigma from the mean moving range (MR/1.128) of the points in "
            "time order; Cpk against the limits the newest point states.</p>"_html;
    return Page(zone, "Measurements", body);
}

std::string MeasurementPage(const std::string& name, const std::string& station,
                            const std::vector<MeasurementPoint>& points,
                            const std::vector<MeasurementSummary>& perStation,
                            const PeriodView& period) {
    const std::string& zone = period.zone;
    // Statistics are computed here from the shown points, while the per-station table uses the
    // summaries passed in.
    const SeriesStats stats = StatsOf(points);
    Html body;
    body << "<h1 id=\"measurement-name\">"_html << name << "</h1><p class=\"muted\">"_html
         << (station.empty() ? "All stations" : "Station " + station) << ", "
         << TimeText(zone, period.fromMs) << " to " << TimeText(zone, period.toMs) << "</p>"_html;
    std::string base = "name=" + UrlEncode(name);
    if (!station.empty()) base += "&station=" + UrlEncode(station);
    body << MeasurementPeriods("/measurement", base, period)
         << ApiDownloads("/api/measurement", MeasurementQuery(name, station, period));
    // The cards are written even with no points: Points shows 0 and the others show dashes.
    body << "<section class=\"cards\">"_html
         << Card("count", "Points", std::to_string(stats.count), stats.unit)
         << Card("mean", "Mean", stats.count > 0 ? FigureText(stats.limits.mean) : "-",
                 stats.limits.valid ? "sigma " + FigureText(stats.limits.sigma) : "")
         << Card("cpk", "Cpk", OptionalFigure(stats.cpk),
                 "limits " + OptionalFigure(stats.low) + " to " + OptionalFigure(stats.high))
         << "</section>"_html;
    // With no points there are no charts or station table; the page ends after the cards.
    if (points.empty()) {
        body << "<p class=\"muted\" id=\"no-points\">No points in this period.</p>"_html;
        return Page(zone, name, body);
    }
    body << "<h2>Control chart (individuals)</h2>"_html;
    if (!stats.hits.empty()) {
        body << "<ul id=\"rules\">"_html;
        for (const RuleHit& hit : stats.hits) {
            // hit.first and hit.index index into points, the same vector StatsOf read, giving the
            // receive time and serial at each end of the hit.
            body << "<li class=\"warning\">"_html << RunRuleText(hit.rule) << ": from "
                 << TimeText(zone, points[hit.first].receivedMs) << " (unit "
                 << points[hit.first].serial << ") to "
                 << TimeText(zone, points[hit.index].receivedMs) << "</li>"_html;
        }
        body << "</ul>"_html;
    }
    body << ControlChart(points, stats, zone) << "<h2>Histogram</h2>"_html
         << HistogramChart(points, stats) << "<h2>By station</h2>"_html
         << SummariesTable("measurement-stations", perStation, period, false);
    return Page(zone, name, body);
}

std::string OverviewPage(const Overview& o, const PeriodView& period,
                         const std::string& valuesLeftPanel) {
    const std::string& zone = period.zone;
    // The period counts as one local day when both ends are local day starts and exactly one daily
    // bucket lies between them. For example, Monday 00:00 to Tuesday 00:00 gives one bucket, so
    // the title shows Monday's date alone.
    const bool oneDay = LocalDayStart(zone, o.fromMs) == o.fromMs &&
                        LocalBucketStarts(zone, o.fromMs, o.toMs, false).size() == 1 &&
                        LocalDayStart(zone, o.toMs) == o.toMs;
    const std::string title =
        oneDay ? "Overview " + DateText(zone, o.fromMs)
               : "Overview " + DateText(zone, o.fromMs) + " to " + DateText(zone, o.toMs - 1);
    const YieldCounts& t = o.total;
    Html body;
    body << "<h1>"_html << title << "</h1>"_html << PeriodLinks(period)
         << "<section class=\"cards\">"_html
         << Card("units-tested", "Units tested", std::to_string(t.unitsTested),
                 std::to_string(t.runs) + " runs")
         << Card("units-passed", "Units passed", std::to_string(t.unitsPassed),
                 PercentText(t.unitsPassed, t.unitsTested) + " of units tested")
         << Card("first-pass-yield", "First-pass yield", PercentText(t.firstPassed, t.firstRuns),
                 std::to_string(t.firstPassed) + " of " + std::to_string(t.firstRuns) +
                     " first runs")
         << Card("calibration-uploads", "Calibration uploads", std::to_string(o.calibrationUploads),
                 "")
         << "</section>"_html;
    // The parameters include the bucket, so the downloaded series has the same hourly or daily
    // grain as the chart.
    const std::string params = PeriodParams(period);
    body << ApiDownloads("/api/overview", params);
    // Markup the values-left panel made from numbers only.
    body << Markup{valuesLeftPanel};
    body << "<h2>By station program</h2>"_html << ProgramsTable(o.programs);
    // The heading word follows the same hourly flag that YieldChart gets, so heading and chart
    // agree.
    body << "<h2>First-pass yield per "_html << (period.hourly ? "hour" : "day") << "</h2>"_html
         << YieldChart(o, period.hourly);
    // The chart and the table both read o.pareto; the table writes nothing when the list is empty.
    body << "<h2>Failures by test</h2>"_html << ParetoChart(o.pareto) << ParetoTable(o.pareto);
    return Page(zone, title, body);
}

std::string UnitPage(const UnitHistory& unit, const std::string& zone) {
    Html body;
    body << "<h1>Unit <span id=\"serial\">"_html << unit.serial
         << "</span> <span class=\"muted\">"_html << SerialHex(unit.serial) << "</span></h1>"_html;
    body << "<section class=\"facts\"><h2>Allocation</h2>"_html;
    // With no allocation record the serial was not handed out here, but its uploads are still
    // listed below.
    if (unit.allocation) {
        const SerialRecord& a = *unit.allocation;
        body << "<table id=\"allocation\"><tr><th>State</th><td data-field=\"state\">"_html
             << a.state << "</td></tr><tr><th>Allocated</th><td>"_html
             << TimeText(zone, a.allocatedMs) << "</td></tr><tr><th>To station</th><td>"_html
             << StationCell(a.station) << "</td></tr>"_html;
        // A reportedMs of 0 means no first upload is recorded, so that row is left out.
        if (a.reportedMs != 0) {
            body << "<tr><th>First upload</th><td>"_html << TimeText(zone, a.reportedMs)
                 << "</td></tr>"_html;
        }
        body << "</table>"_html;
    } else {
        body << "<p class=\"muted\">This serial was not handed out by this server.</p>"_html;
    }
    body << "<h2>MAC addresses</h2>"_html;
    // With MACs present the paragraph is skipped and the loop writes one line per MAC; with none
    // the loop writes nothing.
    if (unit.macs.empty()) body << "<p class=\"muted\">None allocated for this unit.</p>"_html;
    for (const MacRecord& mac : unit.macs) {
        body << "<p class=\"mac\"><code>"_html << MacText(mac.mac)
             << "</code> <span class=\"muted\">"_html << TimeText(zone, mac.allocatedMs) << ", "
             << StationCell(mac.station) << "</span></p>"_html;
    }
    // The download path uses the decimal serial from std::to_string and no query.
    body << ApiDownloads("/api/unit/" + std::to_string(unit.serial), "");
    // The count is cast to int64_t before being written, and the runs are shown in the order of
    // unit.runs.
    body << "</section><h2>Uploads ("_html << static_cast<int64_t>(unit.runs.size())
         << ", in the order received)</h2>"_html;
    if (unit.runs.empty()) body << "<p class=\"muted\">No uploads for this unit.</p>"_html;
    for (const RunRecord& run : unit.runs) body << RunSection(zone, run);
    return Page(zone, "Unit " + std::to_string(unit.serial), body);
}

std::string SearchPage(const std::string& serialText, const std::string& program,
                       const std::string& address, const std::vector<StationSummary>& stations,
                       const std::vector<RunSummary>* runs, const std::string& zone) {
    Html body;
    body << "<h1>Search</h1><form class=\"search\" action=\"/search\" method=\"get\">"
            "<label>Serial <input name=\"serial\" value=\""_html
         << serialText
         << "\" placeholder=\"450010123 or 0x1AD2A3AB\"></label><button>Find unit</button>"
            "</form>"_html;
    // A null runs pointer means no upload listing was asked for, so only the form and the stations
    // table appear.
    if (runs != nullptr) {
        body << "<h2>Newest uploads"_html;
        // The program and address filters, when given, are named in the heading.
        if (!program.empty()) body << " of " << program;
        if (!address.empty()) body << " from " << address;
        body << "</h2>"_html << RecentRunsTable(zone, *runs);
    }
    body << "<h2>Stations</h2>"_html << StationsTable(zone, stations);
    return Page(zone, "Search", body);
}

std::string StationsPage(const std::vector<StationYield>& stations, const PeriodView& period,
                         const std::vector<LiveStation>& live, int64_t nowMs) {
    const std::string& zone = period.zone;
    Html body;
    body << "<h1>Stations</h1><h2>Connected now <a class=\"muted\" href=\"/live\">"
            "(live view)</a></h2>"_html
         << LiveTable(zone, live, nowMs);
    const std::string first = DateText(zone, period.fromMs);
    // Same last-day rule as MeasurementsPage: toMs - 1 gives the final day, and a one-day period
    // shows one date.
    const std::string last = DateText(zone, period.toMs - 1);
    body << "<h2>By station, "_html << (first == last ? first : first + " to " + last)
         << "</h2>"_html;
    const std::string params = PeriodParams(period);
    // The period parameters include the bucket, matching the other period downloads.
    body << ApiDownloads("/api/station-yields", params) << StationYieldsTable(zone, stations)
         << "<p class=\"muted\">Test time: from the station's hello to its results upload on "
            "the same connection. Units per hour: units tested over the time from the first "
            "hello to the last upload of the period (at least an hour).</p>"_html;
    return Page(zone, "Stations", body);
}

std::string LivePage(const std::vector<LiveStation>& live, const std::string& zone, int64_t nowMs) {
    Html body;
    // The reload interval is shown as text and passed to Page as the meta refresh, so the two
    // always agree.
    body << "<h1>Connected stations</h1><p class=\"muted\">"_html << TimeText(zone, nowMs)
         << "; this page reloads every "_html << kLiveRefreshSeconds << " s.</p>"_html
         << LiveTable(zone, live, nowMs) << ApiDownloads("/api/live", "");
    return Page(zone, "Live", body, kLiveRefreshSeconds);
}

std::string ErrorPage(int status, const std::string& message) {
    Html body;
    body << "<h1>"_html << status << "</h1><p class=\"error\" id=\"error\">"_html << message
         << "</p><p><a href=\"/\">Back to the overview</a></p>"_html;
    // An empty zone makes the footer say UTC, and the status number also serves as the title.
    return Page("", std::to_string(status), body);
}

}  // namespace qdts
