/*
 * Returns the dashboard's one style sheet, kept as a single raw string literal that is compiled
 * into the program.
 */
#include "qdts/dashboard_css.h"

namespace qdts {

// The text is a string literal with static storage, so the pointer stays valid for the whole run.
// Callers must neither free nor write through it.
const char* DashboardCss() {
    // The raw literal's css delimiter lets the sheet hold quotes and parentheses, as in rgba(...)
    // and var(...), without escapes; it ends only at the closing )css marker. Colours used in
    // several places are custom properties on :root, so changing --fail recolours failed bars,
    // beyond-limit points, fail badges, the fatal rows' second cell and error text together. The
    // later, more specific rule wins: a .chart .count.units label gets 11px white text over the
    // 12px grey of .chart .count. The .chart rules pick out the SVG elements by class, so a class
    // renamed where the charts are built must be renamed here too.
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
.chart .series { fill: none; stroke: #1a73e8; stroke-width: 1.2; }
.chart .point { fill: #1a73e8; }
.chart .point.beyond { fill: var(--fail); }
.chart .centre { stroke: #3c4043; }
.chart .control-limit { stroke: var(--warn); stroke-dasharray: 6 4; }
.chart .stated-limit { stroke: var(--fail); stroke-width: 1.5; }
section.drift { background: #fff; border-radius: 8px; padding: 8px 16px; margin: 12px 0; }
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
header form.logout { display: flex; gap: 8px; align-items: center; color: #fff; }
form.login { max-width: 340px; margin: 48px auto; background: #fff; border-radius: 8px;
             padding: 16px 24px 24px; box-shadow: 0 1px 2px rgba(0,0,0,.15); }
form.login label { display: block; margin: 12px 0; }
form.login input { display: block; width: 100%; margin-top: 4px; }
form.login button { margin-top: 8px; }
)css";
}

}  // namespace qdts
