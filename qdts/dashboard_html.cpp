/*
 * Renders the dashboard's HTML pages and JSON documents from overview, unit-history and station
 * records, building every page as one string. Helpers in the anonymous namespace make the pieces:
 * escaped text, UTC time text, cards, period links, SVG charts and run sections. The public page
 * functions put these together and wrap the result with Page, which adds the header, navigation,
 * quick search form and stylesheet link. Record strings are passed through Esc before they go into
 * markup, and query values go through UrlEncode first. The JSON functions carry the same data with
 * snake_case keys, and JsonText serializes them; only PeriodLinks reads the clock.
 */
#include "qdts/dashboard_html.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "qdts/protocol.h"
#include "qdts/report.h"
#include "qdts/store.h"

namespace qdts {

namespace {

// Milliseconds in one UTC day (86,400,000). Used to floor the clock to midnight, to step the
// period presets, and to recognise one-day periods.
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
// The whole line, however long the server lets it be (non-printable bytes shown as \xNN).
constexpr size_t kLineShown = 1 << 22;

// A short name for HtmlEscape, used throughout the markup building.
std::string Esc(std::string_view text) {
    return HtmlEscape(text);
}

std::string Num(int64_t n) {
    return std::to_string(n);
}

// "2026-12-12 14:03:07" (UTC).
std::string TimeText(int64_t ms) {
    // Keeps characters 0 to 9 (the date) and 11 to 18 (the time) of UtcText's result and puts a
    // space in place of character 10. substr(11, 8) throws if the text is shorter than 11
    // characters.
    std::string text = UtcText(ms);
    return text.substr(0, 10) + " " + text.substr(11, 8);
}

std::string DateText(int64_t ms) {
    // The first ten characters of UtcText, which the period links and the date inputs use.
    return UtcText(ms).substr(0, 10);
}

std::string SerialHex(uint64_t serial) {
    // Zero-padded to at least eight uppercase hex digits, so 255 gives "0x000000FF". The 24-byte
    // buffer holds "0x", up to 16 digits and the terminating NUL.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(serial));
    return text;
}

std::string UnitLink(uint64_t serial) {
    // The decimal serial is both the path segment and the link text; digits need no escaping.
    const std::string s = std::to_string(serial);
    return "<a href=\"/unit/" + s + "\">" + s + "</a>";
}

std::string StationCell(const StationInfo& station) {
    // Program, version and address are escaped. JigCodeText's result is inserted as it is.
    return Esc(station.program) + " " + Esc(station.version) + " <span class=\"muted\">jig " +
           JigCodeText(station.jigCode) + " at " + Esc(station.address) + "</span>";
}

// The CSS class of a row's result word: only known words become classes.
const char* ResultClass(const std::string& result) {
    // The match is exact and case-sensitive. Any other word, including an empty one, gets r-other,
    // so text from a row never reaches the class attribute.
    if (result == "Passed") return "r-passed";
    if (result == "Warning") return "r-warning";
    if (result == "Error") return "r-error";
    if (result == "Fatal") return "r-fatal";
    if (result == "Skipped") return "r-skipped";
    return "r-other";
}

std::string Badge(bool passed) {
    // Only the rendered words differ; the pass/fail class picks the colour from the stylesheet.
    return passed ? "<span class=\"badge pass\">Passed</span>"
                  : "<span class=\"badge fail\">Failed</span>";
}

std::string Page(const std::string& title, const std::string& body) {
    // The title is escaped here, so callers pass plain text. The body is inserted unescaped, so
    // callers must escape what goes into it. The quick form sends "serial" to /search from every
    // page.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           Esc(title) +
           " - QDTS</title><link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head>"
           "<body><header><a class=\"brand\" href=\"/\">QDTS</a>"
           "<nav><a href=\"/\">Overview</a><a href=\"/search\">Search</a></nav>"
           "<form class=\"quick\" action=\"/search\" method=\"get\">"
           "<input name=\"serial\" placeholder=\"Serial (decimal or 0x hex)\" "
           "aria-label=\"Serial\"><button>Find unit</button></form></header><main>" +
           body +
           "</main><footer>Times are UTC. Read-only view of the test server's records.</footer>"
           "</body></html>\n";
}

std::string PeriodQuery(int64_t fromMs, int64_t toMs, bool hourly) {
    // The separators are written as &amp; because the result is placed inside an href attribute.
    // from and to are dates only, and bucket is "hour" or "day".
    return "/?from=" + DateText(fromMs) + "&amp;to=" + DateText(toMs) +
           (hourly ? "&amp;bucket=hour" : "&amp;bucket=day");
}

std::string PeriodLinks(const PeriodView& period) {
    // Integer division floors the current time to midnight UTC. For example, 1,000,000,000 ms
    // becomes 11 × 86,400,000 = 950,400,000.
    const int64_t today = NowMs() / kDayMs * kDayMs;
    struct Preset {
        const char* name;
        int64_t from;
        int64_t to;
        bool hourly;
    };
    // The periods are half-open [from, to). "Last 7 days" and "Last 30 days" include today, so
    // they start 6 or 29 days back and end at tomorrow's midnight. Only the one-day presets ask
    // for hourly buckets.
    const Preset presets[] = {
        {"Today", today, today + kDayMs, true},
        {"Yesterday", today - kDayMs, today, true},
        {"Last 7 days", today - 6 * kDayMs, today + kDayMs, false},
        {"Last 30 days", today - 29 * kDayMs, today + kDayMs, false},
    };
    std::string out = "<p class=\"presets\">";
    for (const Preset& p : presets) {
        // A preset is marked current only when both of its bounds equal the period's. The bucket
        // size is not compared, so "Today" is also marked current when it is viewed per day.
        const bool current = p.from == period.fromMs && p.to == period.toMs;
        out += "<a" + std::string(current ? " class=\"current\"" : "") + " href=\"" +
               PeriodQuery(p.from, p.to, p.hourly) + "\">" + p.name + "</a>";
    }
    // The last day of the period, as the form shows it (the period ends before "to").
    out +=
        "</p><form class=\"period\" action=\"/\" method=\"get\">"
        "<label>From <input type=\"date\" name=\"from\" value=\"" +
        DateText(period.fromMs) +
        "\"></label><label>To (exclusive) <input type=\"date\" name=\"to\" value=\"" +
        DateText(period.toMs) +
        "\"></label><label>Per <select name=\"bucket\"><option value=\"hour\"" +
        (period.hourly ? " selected" : "") + ">hour</option><option value=\"day\"" +
        (period.hourly ? "" : " selected") +
        ">day</option></select></label>"
        "<button>Show</button></form>";
    return out;
}

std::string Card(const char* field, const char* name, const std::string& value,
                 const std::string& note) {
    // Name, value and note are inserted unescaped; the callers pass numbers and percent text. The
    // data-field attribute labels the value in the markup.
    return "<div class=\"card\"><div class=\"name\">" + std::string(name) +
           "</div><div class=\"value\" data-field=\"" + field + "\">" + value +
           "</div><div class=\"note\">" + note + "</div></div>";
}

std::string YieldChart(const Overview& overview, bool hourly) {
    const size_t n = overview.buckets.size();
    // With no buckets no SVG is emitted, but OverviewPage still writes the heading above it.
    if (n == 0) return "";
    // The plot spans x from 44 to 752 (an 8 px right margin) and y from 12 to 204, with the bottom
    // 36 px kept for the axis labels.
    constexpr int kWidth = 760, kHeight = 240, kLeft = 44, kBottom = 36, kTop = 12;
    // Narrower slots show their unit count in the bar's tooltip only.
    constexpr double kCountLabelSlot = 12;
    const double plotWidth = kWidth - kLeft - 8;
    const double plotHeight = kHeight - kBottom - kTop;
    // Each bucket gets an equal slot, and its bar fills 70% of it, at least 1 px. For example, 24
    // hourly buckets give a slot of 29.5 and a bar of 20.65. Slots reach the 12 px needed for a
    // count label only while there are at most 59 buckets.
    const double slot = plotWidth / static_cast<double>(n);
    const double barWidth = std::max(1.0, slot * 0.7);
    char buffer[256];
    std::string svg = "<svg id=\"yield-chart\" class=\"chart\" viewBox=\"0 0 " + Num(kWidth) + " " +
                      Num(kHeight) + "\" role=\"img\" aria-label=\"First-pass yield over time\">";
    // Grid lines at 0, 25, 50, 75 and 100%. 100% lies at y = 12 and 0% at y = 204. Each percent
    // label is right-aligned 6 px left of the plot and set 4 px lower so it sits on its line.
    for (int pct = 0; pct <= 100; pct += 25) {
        const double y = kTop + plotHeight * (1.0 - pct / 100.0);
        std::snprintf(buffer, sizeof buffer,
                      "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
                      "<text class=\"axis\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d%%</text>",
                      kLeft, y, kWidth - 8, y, kLeft - 6, y + 4, pct);
        svg += buffer;
    }
    // Rounds n / 12 up so that at most twelve axis labels appear. For example, 24 hourly buckets
    // label every 2nd bar, 30 days every 3rd, and 10 buckets every bar.
    const size_t labelEvery = std::max<size_t>(1, (n + 11) / 12);
    for (size_t i = 0; i < n; ++i) {
        const YieldBucket& bucket = overview.buckets[i];
        const double x = kLeft + slot * static_cast<double>(i) + (slot - barWidth) / 2;
        // Hourly labels are "HH:MM", from TimeText from character 11. Daily labels are the date
        // without its year and dash.
        const std::string when =
            hourly ? TimeText(bucket.startMs).substr(11, 5) : DateText(bucket.startMs).substr(5);
        if (bucket.counts.firstRuns > 0) {
            // The whole height is the bucket's units: passed from below, failed
            // above, the count on top, so that an hour where every unit failed
            // is a full red bar rather than a line that looks idle.
            const int64_t units = bucket.counts.firstRuns;
            // The pixel height of the passed share. For 8 of 10 units passed it is 153.6: the fail
            // rect runs from y = 12 for 38.4 px, and the yield rect starts at y = 50.4.
            const double passed = plotHeight * static_cast<double>(bucket.counts.firstPassed) /
                                  static_cast<double>(units);
            // The title text ends with "</rect>". Each snprintf format leaves its rect open, so
            // appending this title closes whichever rect it follows, and both parts of a bar show
            // the same tooltip.
            const std::string title = "<title>" + TimeText(bucket.startMs) + ": first-pass yield " +
                                      PercentText(bucket.counts.firstPassed, units) + " (" +
                                      Num(bucket.counts.firstPassed) + " of " + Num(units) +
                                      " units), " + Num(bucket.counts.runs) +
                                      " runs</title></rect>";
            svg += "<g class=\"bucket\" data-units=\"" + Num(units) + "\" data-passed=\"" +
                   Num(bucket.counts.firstPassed) + "\">";
            // Skips a zero-height fail rect when every unit passed. The check below skips an empty
            // yield rect when none passed.
            if (passed < plotHeight) {
                std::snprintf(buffer, sizeof buffer,
                              "<rect class=\"bar fail\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" "
                              "height=\"%.1f\">",
                              x, kTop, barWidth, plotHeight - passed);
                svg += buffer + title;
            }
            if (passed > 0) {
                std::snprintf(buffer, sizeof buffer,
                              "<rect class=\"bar yield\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                              "height=\"%.1f\">",
                              x, kTop + plotHeight - passed, barWidth, passed);
                svg += buffer + title;
            }
            if (slot >= kCountLabelSlot) {
                // The unit count sits at y = 24, inside the top of the bar. The stylesheet draws
                // .count.units in white.
                std::snprintf(buffer, sizeof buffer,
                              "<text class=\"count units\" x=\"%.1f\" y=\"%d\" "
                              "text-anchor=\"middle\">",
                              x + barWidth / 2, kTop + 12);
                svg += buffer + Num(units) + "</text>";
            }
            svg += "</g>";
        } else if (bucket.counts.runs > 0) {
            // Only retests here: a thin mark so that the hour does not look idle.
            std::snprintf(buffer, sizeof buffer,
                          "<rect class=\"bar retest\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                          "height=\"2\">",
                          x, kTop + plotHeight - 2, barWidth);
            svg += buffer;
            svg += "<title>" + TimeText(bucket.startMs) + ": " + Num(bucket.counts.runs) +
                   " retest runs</title></rect>";
        }
        if (i % labelEvery == 0) {
            // The label is centred on the slot rather than on the bar's left edge, at y = 220,
            // below the baseline.
            std::snprintf(buffer, sizeof buffer,
                          "<text class=\"axis\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">",
                          kLeft + slot * (static_cast<double>(i) + 0.5), kHeight - kBottom + 16);
            svg += buffer + when + "</text>";
        }
    }
    return svg + "</svg>";
}

std::string ParetoChart(const std::vector<FailureCause>& pareto) {
    // ParetoTable returns an empty string in this same case, so only this message appears.
    if (pareto.empty()) return "<p class=\"muted\">No failed tests in this period.</p>";
    constexpr int kWidth = 760, kRow = 26, kLabel = 240, kRight = 60;
    // One 26 px row per cause plus 8 px; rows start at y = 4.
    const int height = kRow * static_cast<int>(pareto.size()) + 8;
    // The bars are scaled to the first cause's count, and that cause's bar fills the full 460 px
    // (760 − 240 − 60). For example, with a first count of 20, a cause with 5 failures gets 115
    // px.
    const double most = static_cast<double>(pareto.front().count);
    char buffer[256];
    std::string svg = "<svg id=\"pareto-chart\" class=\"chart\" viewBox=\"0 0 " + Num(kWidth) +
                      " " + Num(height) + "\" role=\"img\" aria-label=\"Failures by test name\">";
    int y = 4;
    for (const FailureCause& cause : pareto) {
        const double w = (kWidth - kLabel - kRight) * static_cast<double>(cause.count) / most;
        svg += "<g class=\"pareto-bar\" data-test=\"" + Esc(cause.test) + "\" data-count=\"" +
               Num(cause.count) + "\">";
        std::snprintf(buffer, sizeof buffer,
                      "<text class=\"label\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", kLabel - 8,
                      y + 17);
        svg += buffer + Esc(cause.test) + "</text>";
        std::snprintf(buffer, sizeof buffer,
                      "<rect class=\"bar fail\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\">",
                      kLabel, y + 3, std::max(1.0, w), kRow - 6);
        svg += buffer;
        svg += "<title>" + Esc(cause.test) + ": " + Num(cause.count) + " failures</title></rect>";
        std::snprintf(buffer, sizeof buffer, "<text class=\"count\" x=\"%.1f\" y=\"%d\">",
                      kLabel + std::max(1.0, w) + 6, y + 17);
        svg += buffer + Num(cause.count) + "</text></g>";
        y += kRow;
    }
    return svg + "</svg>";
}

std::string ParetoTable(const std::vector<FailureCause>& pareto) {
    if (pareto.empty()) return "";
    // The cumulative column is the running share of the total of the listed causes, so the last
    // row always shows 100.0%. For example, counts 6, 3 and 1 give 60.0%, 90.0% and 100.0%.
    int64_t all = 0;
    for (const FailureCause& cause : pareto) all += cause.count;
    std::string out =
        "<table id=\"pareto\"><thead><tr><th>Test</th><th class=\"n\">Failures</th>"
        "<th class=\"n\">Cumulative</th><th>Most common details</th></tr></thead><tbody>";
    int64_t running = 0;
    for (const FailureCause& cause : pareto) {
        running += cause.count;
        out += "<tr><td>" + Esc(cause.test) + "</td><td class=\"n\">" + Num(cause.count) +
               "</td><td class=\"n\">" + PercentText(running, all) +
               "</td><td><ul class=\"details\">";
        // The details are listed in the order the cause holds them, each with its count.
        for (const FailureDetail& detail : cause.details) {
            out += "<li><span class=\"count\">" + Num(detail.count) + "&times;</span> " +
                   Esc(detail.detail) + "</li>";
        }
        out += "</ul></td></tr>";
    }
    return out + "</tbody></table>";
}

std::string CountsCells(const YieldCounts& c) {
    // Five cells in the column order of the programs table. The first-pass cell shows the percent
    // and also passed/first runs; PercentText gives "-" when there are no first runs.
    return "<td class=\"n\" data-field=\"runs\">" + Num(c.runs) +
           "</td><td class=\"n\" data-field=\"runs-passed\">" + Num(c.runsPassed) +
           "</td><td class=\"n\" data-field=\"units-tested\">" + Num(c.unitsTested) +
           "</td><td class=\"n\" data-field=\"units-passed\">" + Num(c.unitsPassed) +
           "</td><td class=\"n\" data-field=\"first-pass-yield\">" +
           PercentText(c.firstPassed, c.firstRuns) + " <span class=\"muted\">(" +
           Num(c.firstPassed) + "/" + Num(c.firstRuns) + ")</span></td>";
}

nlohmann::json CountsJson(const YieldCounts& c) {
    nlohmann::json j = {{"runs", c.runs},
                        {"runs_passed", c.runsPassed},
                        {"units_tested", c.unitsTested},
                        {"units_passed", c.unitsPassed},
                        {"first_runs", c.firstRuns},
                        {"first_runs_passed", c.firstPassed}};
    // A fraction from 0 to 1, not a percent (9 of 12 gives 0.75). It is null when there were no
    // first runs, so a reader can tell "no data" apart from zero.
    j["first_pass_yield"] =
        c.firstRuns > 0
            ? nlohmann::json(static_cast<double>(c.firstPassed) / static_cast<double>(c.firstRuns))
            : nlohmann::json(nullptr);
    return j;
}

nlohmann::json StationJson(const StationInfo& station) {
    return {{"address", station.address},
            {"program", station.program},
            {"version", station.version},
            {"jig_code", station.jigCode}};
}

std::string RunSection(const RunRecord& run) {
    // The "cal" verb marks a calibration upload: its heading says so and it shows no pass/fail
    // badge.
    const bool calibration = run.verb == "cal";
    // A run counts as passed only if it has at least one row and every row's result equals
    // kResultPassed. A run with no rows shows as Failed unless it is a calibration upload.
    bool passed = !run.rows.empty();
    for (const ResultRow& row : run.rows) passed = passed && row.result == kResultPassed;
    std::string out = "<section class=\"run\" data-run-id=\"" + Num(run.id) + "\" data-verb=\"" +
                      Esc(run.verb) + "\"><h3>" +
                      (calibration ? std::string("Calibration upload") : "Run") + " #" +
                      Num(run.id) + " <span class=\"muted\">" + Esc(run.verb) + ", " +
                      TimeText(run.receivedMs) + ", " + StationCell(run.station) + "</span> " +
                      (calibration ? std::string() : Badge(passed)) + "</h3>";
    // Each table appears only when it has entries. When both are empty, the note below stands in
    // for them.
    if (!run.rows.empty()) {
        out +=
            "<table class=\"rows\"><thead><tr><th>Test</th><th>Result</th><th>Detail</th></tr>"
            "</thead><tbody>";
        for (const ResultRow& row : run.rows) {
            out += "<tr class=\"" + std::string(ResultClass(row.result)) + "\"><td>" +
                   Esc(row.name) + "</td><td>" + Esc(row.result) + "</td><td>" + Esc(row.detail) +
                   "</td></tr>";
        }
        out += "</tbody></table>";
    }
    if (!run.items.empty()) {
        out +=
            "<table class=\"items\"><thead><tr><th>Calibration item</th><th>Value</th></tr>"
            "</thead><tbody>";
        for (const CalibrationItem& item : run.items) {
            out += "<tr><td>" + Esc(item.label) + "</td><td>" + Esc(item.value) + "</td></tr>";
        }
        out += "</tbody></table>";
    }
    if (run.rows.empty() && run.items.empty())
        out += "<p class=\"muted\">Nothing in the upload.</p>";
    // The raw request line goes through Printable (up to kLineShown bytes) and then through Esc
    // before it is placed in the pre block.
    out += "<details><summary>Request line as received</summary><pre>" +
           Esc(Printable(run.line, kLineShown)) + "</pre></details></section>";
    return out;
}

}  // namespace

// Replacing these five characters makes the text safe for element content and for attribute values
// in double or single quotes. All other bytes, non-ASCII included, are copied unchanged; reserve
// uses the input size as a lower bound.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps only letters, digits and "-_.~". Every other byte becomes %XX, so "a b" gives "a%20b", and
// a multi-byte UTF-8 character is encoded byte by byte.
std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '_' || u == '.' || u == '~') {
            out += c;
        } else {
            out += '%';
            // High nibble first, then low nibble: '/' (0x2F) gives "%2F".
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// Program and verb joined by a space; used as the row label and in the data-program attribute.
std::string ProgramLabel(const std::string& program, const std::string& verb) {
    return program + " " + verb;
}

std::string PercentText(int64_t part, int64_t whole) {
    // A whole of zero or less gives "-" rather than dividing. One decimal place: 2 of 3 gives
    // "66.7%".
    if (whole <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string OverviewPage(const Overview& o, const PeriodView& period,
                         const std::string& valuesLeft) {
    // A period of exactly one day is titled with a single date. Otherwise the end date is taken
    // from toMs − 1, so a period ending at midnight is titled with the day before, the last day it
    // includes.
    const bool oneDay = o.toMs - o.fromMs == kDayMs;
    const std::string title =
        oneDay ? "Overview " + DateText(o.fromMs)
               : "Overview " + DateText(o.fromMs) + " to " + DateText(o.toMs - 1);
    std::string body = "<h1>" + title + "</h1>" + PeriodLinks(period);
    const YieldCounts& t = o.total;
    body += "<section class=\"cards\">" +
            Card("units-tested", "Units tested", Num(t.unitsTested), Num(t.runs) + " runs") +
            Card("units-passed", "Units passed", Num(t.unitsPassed),
                 PercentText(t.unitsPassed, t.unitsTested) + " of units tested") +
            Card("first-pass-yield", "First-pass yield", PercentText(t.firstPassed, t.firstRuns),
                 Num(t.firstPassed) + " of " + Num(t.firstRuns) + " first runs") +
            Card("calibration-uploads", "Calibration uploads", Num(o.calibrationUploads), "") +
            "</section>";
    // Inserted as markup without escaping, between the cards and the programs table.
    body += valuesLeft;
    body += "<h2>By station program</h2>";
    if (o.programs.empty()) {
        body += "<p class=\"muted\" id=\"no-runs\">No results uploaded in this period.</p>";
    } else {
        body +=
            "<table id=\"programs\"><thead><tr><th>Station program</th><th class=\"n\">Runs</th>"
            "<th class=\"n\">Runs passed</th><th class=\"n\">Units tested</th>"
            "<th class=\"n\">Units passed</th><th class=\"n\">First-pass yield</th></tr>"
            "</thead><tbody>";
        for (const ProgramYield& p : o.programs) {
            const std::string label = ProgramLabel(p.program, p.verb);
            // The program is URL-encoded for the query and then escaped for the attribute. The
            // label is escaped both in data-program and in the link text.
            body += "<tr data-program=\"" + Esc(label) +
                    "\"><td><a href=\"/search?program=" + Esc(UrlEncode(p.program)) + "\">" +
                    Esc(label) + "</a></td>" + CountsCells(p.counts) + "</tr>";
        }
        body += "</tbody></table>";
    }
    // The heading's word and the chart's axis labels both follow period.hourly, while the bars
    // come from the overview's own buckets.
    body += std::string("<h2>First-pass yield per ") + (period.hourly ? "hour" : "day") + "</h2>" +
            YieldChart(o, period.hourly);
    body += "<h2>Failures by test</h2>" + ParetoChart(o.pareto) + ParetoTable(o.pareto);
    return Page(title, body);
}

std::string UnitPage(const UnitHistory& unit) {
    // The decimal serial appears in the heading and in the page title; SerialHex adds the hex form
    // beside it.
    const std::string serial = std::to_string(unit.serial);
    std::string body = "<h1>Unit <span id=\"serial\">" + serial + "</span> <span class=\"muted\">" +
                       SerialHex(unit.serial) + "</span></h1>";
    body += "<section class=\"facts\"><h2>Allocation</h2>";
    // An absent allocation means this server did not hand out the serial; uploads are still listed
    // below.
    if (unit.allocation) {
        const SerialRecord& a = *unit.allocation;
        body += "<table id=\"allocation\"><tr><th>State</th><td data-field=\"state\">" +
                Esc(a.state) + "</td></tr><tr><th>Allocated</th><td>" + TimeText(a.allocatedMs) +
                "</td></tr><tr><th>To station</th><td>" + StationCell(a.station) + "</td></tr>";
        // A reportedMs of 0 means no first upload has been recorded, so the row is left out.
        if (a.reportedMs != 0) {
            body += "<tr><th>First upload</th><td>" + TimeText(a.reportedMs) + "</td></tr>";
        }
        body += "</table>";
    } else {
        body += "<p class=\"muted\">This serial was not handed out by this server.</p>";
    }
    body += "<h2>MAC addresses</h2>";
    if (unit.macs.empty()) body += "<p class=\"muted\">None allocated for this unit.</p>";
    for (const MacRecord& mac : unit.macs) {
        body += "<p class=\"mac\"><code>" + MacText(mac.mac) + "</code> <span class=\"muted\">" +
                TimeText(mac.allocatedMs) + ", " + StationCell(mac.station) + "</span></p>";
    }
    // The upload count is cast to int64_t to match Num's parameter.
    body += "</section><h2>Uploads (" + Num(static_cast<int64_t>(unit.runs.size())) +
            ", in the order received)</h2>";
    if (unit.runs.empty()) body += "<p class=\"muted\">No uploads for this unit.</p>";
    for (const RunRecord& run : unit.runs) body += RunSection(run);
    return Page("Unit " + serial, body);
}

// A null runs pointer means no upload search was made, so the whole uploads section is left out. A
// non-null empty list shows "None." The serial text is echoed back, escaped, into the input.
std::string SearchPage(const std::string& serialText, const std::string& program,
                       const std::string& address, const std::vector<StationSummary>& stations,
                       const std::vector<RunSummary>* runs) {
    std::string body =
        "<h1>Search</h1><form class=\"search\" action=\"/search\" method=\"get\">"
        "<label>Serial <input name=\"serial\" value=\"" +
        Esc(serialText) +
        "\" placeholder=\"450010123 or 0x1AD2A3AB\"></label><button>Find unit</button></form>";
    if (runs != nullptr) {
        body += "<h2>Newest uploads";
        if (!program.empty()) body += " of " + Esc(program);
        if (!address.empty()) body += " from " + Esc(address);
        body += "</h2>";
        if (runs->empty()) body += "<p class=\"muted\">None.</p>";
        if (!runs->empty()) {
            body +=
                "<table id=\"runs\"><thead><tr><th>Received</th><th>Serial</th><th>Upload</th>"
                "<th>Station</th><th class=\"n\">Rows</th><th class=\"n\">Failed</th>"
                "<th>Result</th></tr></thead><tbody>";
            for (const RunSummary& run : *runs) {
                const bool calibration = run.verb == "cal";
                body += "<tr><td>" + TimeText(run.receivedMs) + "</td><td>" + UnitLink(run.serial) +
                        "</td><td>" + Esc(run.verb) + "</td><td>" + StationCell(run.station) +
                        "</td><td class=\"n\">" + Num(run.rows) + "</td><td class=\"n\">" +
                        Num(run.failedRows) + "</td><td>" +
                        (calibration ? std::string("-") : Badge(run.passed)) + "</td></tr>";
            }
            body += "</tbody></table>";
        }
    }
    body += "<h2>Stations</h2>";
    if (stations.empty()) body += "<p class=\"muted\">No station has uploaded yet.</p>";
    if (!stations.empty()) {
        body +=
            "<table id=\"stations\"><thead><tr><th>Station</th><th>Address</th>"
            "<th class=\"n\">Uploads</th><th>Last upload</th></tr></thead><tbody>";
        for (const StationSummary& s : stations) {
            // Each station links to a search filtered by both its program and its address. Each
            // value is URL-encoded and then escaped for the href.
            body += "<tr><td><a href=\"/search?program=" + Esc(UrlEncode(s.station.program)) +
                    "&amp;address=" + Esc(UrlEncode(s.station.address)) + "\">" +
                    StationCell(s.station) + "</a></td><td>" + Esc(s.station.address) +
                    "</td><td class=\"n\">" + Num(s.runs) + "</td><td>" + TimeText(s.lastMs) +
                    "</td></tr>";
        }
        body += "</tbody></table>";
    }
    return Page("Search", body);
}

std::string ErrorPage(int status, const std::string& message) {
    // The status number serves as the title and the heading; the message is escaped.
    return Page(std::to_string(status), "<h1>" + Num(status) +
                                            "</h1><p class=\"error\" id=\"error\">" + Esc(message) +
                                            "</p><p><a href=\"/\">Back to the overview</a></p>");
}

// The stylesheet that Page links as /static/dashboard.css. Its selectors match the classes emitted
// above, such as the r-* row classes, the bar kinds, the badges and .count.units.
const char* DashboardCss() {
    return R"css(:root { --pass: #1e8e3e; --fail: #c5221f; --warn: #b06000; --muted: #5f6368; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, sans-serif; color: #202124; background: #f6f7f9; }
header { display: flex; gap: 24px; align-items: center; padding: 10px 24px; background: #263238; }
header a, header .brand { color: #fff; text-decoration: none; }
header .brand { font-weight: 700; font-size: 18px; }
header nav a { margin-right: 16px; }
header form.quick { margin-left: auto; }
main { max-width: 1100px; margin: 0 auto; padding: 8px 24px 24px; }
footer { text-align: center; color: var(--muted); padding: 16px; font-size: 12px; }
h1 { font-size: 22px; margin: 18px 0 8px; }
h2 { font-size: 17px; margin: 26px 0 8px; }
h3 { font-size: 15px; margin: 0 0 8px; }
.muted { color: var(--muted); font-weight: normal; }
.presets a { margin-right: 12px; }
.presets a.current { font-weight: 700; text-decoration: none; color: #202124; }
form label { margin-right: 12px; }
input, select, button { font: inherit; padding: 3px 6px; }
.cards { display: flex; gap: 16px; flex-wrap: wrap; margin: 16px 0; }
.card { background: #fff; border-radius: 8px; padding: 12px 18px; min-width: 200px;
        box-shadow: 0 1px 2px rgba(0,0,0,.15); }
.card .name { color: var(--muted); }
.card .value { font-size: 30px; font-weight: 700; }
.card .note { color: var(--muted); font-size: 12px; min-height: 1em; }
table { border-collapse: collapse; background: #fff; width: 100%; margin-bottom: 8px; }
th, td { text-align: left; padding: 5px 10px; border-bottom: 1px solid #e0e0e0; vertical-align: top; }
/* Long values without spaces (request lines, hex dumps) wrap inside their cell. */
td { overflow-wrap: anywhere; }
th { background: #eceff1; font-weight: 600; }
td.n, th.n { text-align: right; }
ul.details { margin: 0; padding-left: 16px; }
.chart { width: 100%; height: auto; background: #fff; border-radius: 8px; }
.chart .grid { stroke: #e0e0e0; }
.chart .axis, .chart .count, .chart .label { font-size: 12px; fill: #3c4043; }
.chart .bar.yield { fill: var(--pass); }
.chart .bar.retest { fill: var(--muted); }
.chart .bar.fail { fill: var(--fail); }
.chart .count.units { font-size: 11px; fill: #fff; }
.badge { font-size: 12px; padding: 1px 8px; border-radius: 10px; color: #fff; }
.badge.pass { background: var(--pass); }
.badge.fail { background: var(--fail); }
.warning { color: var(--warn); font-weight: 700; }
tr.low td { color: var(--warn); }
section.run { background: #fff; border-radius: 8px; padding: 12px 16px; margin: 12px 0;
              box-shadow: 0 1px 2px rgba(0,0,0,.15); }
tr.r-passed td { background: #e6f4ea; }
tr.r-warning td { background: #fef7e0; }
tr.r-error td, tr.r-fatal td { background: #fce8e6; }
tr.r-fatal td:nth-child(2) { font-weight: 700; color: var(--fail); }
tr.r-skipped td { background: #f1f3f4; color: var(--muted); }
tr.r-other td { background: #fff; }
pre { white-space: pre-wrap; word-break: break-all; background: #f1f3f4; padding: 8px; }
p.error { color: var(--fail); font-size: 16px; }
)css";
}

// Carries the same data as OverviewPage. Times are UtcText strings, and bucket_seconds comes from
// integer division of bucketMs, so 3,600,000 gives 3600.
nlohmann::json OverviewJson(const Overview& o) {
    nlohmann::json programs = nlohmann::json::array();
    for (const ProgramYield& p : o.programs) {
        nlohmann::json entry = CountsJson(p.counts);
        entry["program"] = p.program;
        entry["verb"] = p.verb;
        programs.push_back(entry);
    }
    nlohmann::json buckets = nlohmann::json::array();
    for (const YieldBucket& b : o.buckets) {
        nlohmann::json entry = CountsJson(b.counts);
        entry["start"] = UtcText(b.startMs);
        buckets.push_back(entry);
    }
    nlohmann::json pareto = nlohmann::json::array();
    for (const FailureCause& cause : o.pareto) {
        nlohmann::json details = nlohmann::json::array();
        for (const FailureDetail& d : cause.details) {
            details.push_back({{"detail", d.detail}, {"count", d.count}});
        }
        pareto.push_back({{"test", cause.test}, {"count", cause.count}, {"details", details}});
    }
    return {{"from", UtcText(o.fromMs)},
            {"to", UtcText(o.toMs)},
            {"bucket_seconds", o.bucketMs / 1000},
            {"total", CountsJson(o.total)},
            {"calibration_uploads", o.calibrationUploads},
            {"programs", programs},
            {"buckets", buckets},
            {"pareto", pareto}};
}

nlohmann::json UnitJson(const UnitHistory& unit) {
    // The serial appears as a number and as hex text. allocation is null when absent, and
    // first_upload is null when reportedMs is 0.
    nlohmann::json j = {{"serial", unit.serial}, {"serial_hex", SerialHex(unit.serial)}};
    if (unit.allocation) {
        const SerialRecord& a = *unit.allocation;
        j["allocation"] = {
            {"state", a.state},
            {"allocated", UtcText(a.allocatedMs)},
            {"first_upload",
             a.reportedMs != 0 ? nlohmann::json(UtcText(a.reportedMs)) : nlohmann::json(nullptr)},
            {"station", StationJson(a.station)}};
    } else {
        j["allocation"] = nullptr;
    }
    nlohmann::json macs = nlohmann::json::array();
    for (const MacRecord& mac : unit.macs) {
        macs.push_back({{"mac", MacText(mac.mac)},
                        {"allocated", UtcText(mac.allocatedMs)},
                        {"station", StationJson(mac.station)}});
    }
    j["macs"] = macs;
    // The same run objects as qdts-admin's JSON export.
    j["runs"] = nlohmann::json::parse(RunsJson(unit.runs));
    return j;
}

// One object per station: the station fields plus its upload count and last upload time as UTC
// text.
nlohmann::json StationsJson(const std::vector<StationSummary>& stations) {
    nlohmann::json list = nlohmann::json::array();
    for (const StationSummary& s : stations) {
        nlohmann::json entry = StationJson(s.station);
        entry["uploads"] = s.runs;
        entry["last_upload"] = UtcText(s.lastMs);
        list.push_back(entry);
    }
    return list;
}

std::string JsonText(const nlohmann::json& value) {
    // Two-space indent, with non-ASCII kept as it is (ensure_ascii false). Invalid UTF-8 is
    // replaced with U+FFFD instead of making dump throw. A newline is appended at the end.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qdts
