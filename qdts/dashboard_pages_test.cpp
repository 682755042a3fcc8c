// The HTML builder and the dashboard's pages: every text from the database or
// a request is shown as text on every page, whatever bytes it holds.
#include "qdts/dashboard_pages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qdts/html.h"
#include "qdts/report.h"

namespace qdts {
namespace {

TEST(Html, EscapesTextAndWritesMarkupOnlyWhenTold) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"<b>\"x\" & 'y'</b>", "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;"},
        {"&amp;", "&amp;amp;"},
        // A browser drops NUL and shows other control characters as nothing.
        {std::string("a\0b", 3), "a&#xFFFD;b"},
        {"\x01\x1b[31m\x7f", "&#xFFFD;&#xFFFD;[31m&#xFFFD;"},
        // Whitespace and UTF-8 (valid or not) stay as they are.
        {"tab\tline\r\n", "tab\tline\r\n"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, HtmlEscape(c.text)) << c.text;
        Html html;
        html << c.text;
        EXPECT_EQ(c.shown, html.str()) << c.text;
    }
    Html inner;
    inner << "<i>"_html
          << "<i>"
          << "</i>"_html;
    Html outer;
    outer << Markup{"<p>"} << inner << int64_t{-12} << uint64_t{18446744073709551615ULL} << 7;
    outer.Format("<rect x=\"%.1f\"/>", 1.25);
    EXPECT_EQ("<p><i>&lt;i&gt;</i>-12184467440737095516157<rect x=\"1.2\"/>", outer.str());
    EXPECT_EQ("a%20b%26c%3D%27%22%3C%00%FF", UrlEncode(std::string("a b&c='\"<\0\xff", 11)));
}

// Texts a station, a unit or a browser could send: markup, quotes that end
// an attribute, a text that looks escaped already, control characters.
const std::string kHostile[] = {
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "' onmouseover='alert(1)",
    "&lt;b&gt; &amp; & &#60; &",
    std::string("nul\0bell\x07 esc\x1b[2J del\x7f", 22),
    "</title></rect></svg><svg onload=alert(1)>",
};

// The tags the dashboard writes: any other is a stored text let through.
const std::set<std::string> kOwnTags = {
    "!DOCTYPE", "a",       "body",   "button", "code",    "details", "div",    "footer", "form",
    "g",        "h1",      "h2",     "h3",     "head",    "header",  "html",   "input",  "label",
    "li",       "line",    "link",   "main",   "meta",    "nav",     "option", "p",      "pre",
    "rect",     "section", "select", "span",   "summary", "svg",     "table",  "tbody",  "td",
    "text",     "th",      "thead",  "title",  "tr",      "ul"};

// What the page shows is only escaped text: no foreign tag or attribute, every
// & starts an entity the dashboard writes, no control character.
void ExpectOnlyEscaped(const std::string& html, const std::string& what) {
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const size_t start = html[at + 1] == '/' ? at + 2 : at + 1;
        const size_t end = html.find_first_of(" >/", start);
        ASSERT_NE(std::string::npos, end) << what;
        const std::string tag = html.substr(start, end - start);
        EXPECT_EQ(1u, kOwnTags.count(tag)) << what << ": <" << tag << " at " << at;
    }
    for (const char* raw : {"\" onmouseover", "' onmouseover"}) {
        EXPECT_EQ(std::string::npos, html.find(raw)) << what << " lets " << raw << " through";
    }
    for (size_t at = html.find('&'); at != std::string::npos; at = html.find('&', at + 1)) {
        const std::string from = html.substr(at, 8);
        bool known = false;
        for (const char* entity :
             {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&times;", "&#xFFFD;"}) {
            known = known || from.rfind(entity, 0) == 0;
        }
        EXPECT_TRUE(known) << what << ": " << from;
    }
    for (unsigned char c : html) {
        EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\n') << what << ": byte " << int(c);
    }
}

TEST(DashboardPages, HostileTextsAreOnlyTextOnEveryPage) {
    int64_t day = 0;
    ASSERT_TRUE(ParseUtc("2026-12-01", &day));
    for (const std::string& t : kHostile) {
        const StationInfo station{t, t, t, 1};
        UnitHistory unit;
        unit.serial = 7;
        unit.allocation = SerialRecord{7, t, 1, 2, station};
        unit.macs.push_back(MacRecord{0x5A1D40002001ULL, 7, 1, station});
        RunRecord run;
        run.id = 1;
        run.verb = t;
        run.station = station;
        run.line = "qtest 0x7 {" + t + "}";
        run.rows = {ResultRow{t, t, t}, ResultRow{"a", "Passed", t}};
        CalibrationItem item;
        item.label = t;
        item.value = t;
        run.items.push_back(item);
        unit.runs = {run, run};
        unit.runs[1].verb = "cal";
        ExpectOnlyEscaped(UnitPage(unit), "the unit page");

        Overview o;
        o.fromMs = day;
        o.toMs = day + 24 * 3600 * 1000LL;
        o.bucketMs = 3600 * 1000LL;
        o.programs.push_back(ProgramYield{t, t, YieldCounts{2, 1, 2, 1, 2, 1}});
        o.buckets.push_back(YieldBucket{day, YieldCounts{2, 1, 2, 1, 2, 1}});
        o.pareto.push_back(FailureCause{t, 3, {FailureDetail{t, 3}}});
        o.pareto.push_back(FailureCause{"b" + t, 1, {}});
        ExpectOnlyEscaped(OverviewPage(o, PeriodView{o.fromMs, o.toMs, true, ""}), "the overview");

        const StationSummary s{station, 1, 1};
        RunSummary r;
        r.verb = t;
        r.station = station;
        const std::vector<RunSummary> runs = {r};
        ExpectOnlyEscaped(SearchPage(t, t, t, {s}, &runs), "the search page");
        ExpectOnlyEscaped(SearchPage(t, "", t, {}, &runs), "the search page of an address");
        ExpectOnlyEscaped(ErrorPage(404, "no such page: /" + t), "an error page");
    }
}

}  // namespace
}  // namespace qdts
