#!/usr/bin/env python3
"""Opens the test server's dashboard in headless Chromium and checks what a
person would see against the database the server reads (computed here
independently with SQL): the counts and yields per station program, the first
bar of the failure Pareto, a unit's runs, that a script tag stored in a result
stays text, the search, and the error pages.

    dashboard_browser_test.py URL SQLITE_FILE [--screenshot PNG]

With --login USER:PASSWORD the dashboard has that user (and may be served over
HTTPS with the certificate --cafile): the login page, a wrong password, the
session cookie's flags, the logged-in overview, logout, and the API refused
without a session.

    dashboard_browser_test.py URL SQLITE_FILE --login USER:PASSWORD [--cafile PEM]
        [--screenshot PNG] [--login-screenshot PNG]
"""
import argparse
import json
import ssl
import sqlite3
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

DAY_MS = 24 * 3600 * 1000
FAILURES = []
# The fill's series of calibrated units drifts on the 10 V range; the other
# ranges' figures stay steady.
DRIFTING = "HS 10.0V PSlope"
STEADY = ("HS 1.00V PSlope", "HS 0.10V PSlope", "HR 10.0V PSlope", "DAC0 Slope")


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)


def follow(driver, act):
    """Clicks or submits (act), then waits for the page it leads to: a click
    may return before the browser has left the page it was on."""
    before = driver.current_url
    act()
    try:
        WebDriverWait(driver, 10).until(
            lambda d: d.current_url != before and
            d.execute_script("return document.readyState") == "complete")
    except Exception:  # the checks that follow say what is wrong
        pass


def percent(part, whole):
    return "-" if whole == 0 else "%.1f%%" % (100.0 * part / whole)


def utc_date(ms):
    import datetime
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%d")


def expected_from_database(path):
    """What the overview must show for the whole span of the stored runs."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    first, last = db.execute("SELECT MIN(received_ms), MAX(received_ms) FROM runs").fetchone()
    start = first // DAY_MS * DAY_MS
    end = last // DAY_MS * DAY_MS + DAY_MS
    runs = db.execute("SELECT id, serial, program, verb FROM runs WHERE verb <> 'cal' "
                      "ORDER BY id").fetchall()
    rows = {}
    for run_id, result in db.execute("SELECT run_id, result FROM run_rows"):
        rows.setdefault(run_id, []).append(result)
    groups = {}
    seen = set()
    for run_id, serial, program, verb in runs:
        if serial == 0:
            # Failed before it got a serial number: a unit of its own.
            serial = ("unserialised", run_id)
        results = rows.get(run_id, [])
        passed = bool(results) and all(r == "Passed" for r in results)
        g = groups.setdefault("%s %s" % (program, verb),
                              {"runs": 0, "passed": 0, "last": {}, "first": 0, "first_passed": 0})
        g["runs"] += 1
        g["passed"] += passed
        g["last"][serial] = passed
        if (serial, program, verb) not in seen:
            seen.add((serial, program, verb))
            g["first"] += 1
            g["first_passed"] += passed
    for g in groups.values():
        g["units"] = len(g["last"])
        g["units_passed"] = sum(g["last"].values())
    pareto = db.execute("SELECT test_name, COUNT(*) AS n FROM run_rows r JOIN runs ON "
                        "runs.id = r.run_id WHERE runs.verb <> 'cal' AND result NOT IN "
                        "('Passed', 'Skipped') GROUP BY test_name ORDER BY n DESC").fetchall()
    # The unit with a failed row that has the most uploads.
    unit_runs = db.execute("SELECT serial, COUNT(*) AS n FROM runs WHERE serial IN (SELECT "
                           "runs.serial FROM run_rows r JOIN runs ON runs.id = r.run_id WHERE "
                           "r.result IN ('Error', 'Fatal')) GROUP BY serial "
                           "ORDER BY n DESC, serial LIMIT 1").fetchone()
    script_unit = db.execute("SELECT runs.serial FROM run_rows r JOIN runs ON runs.id = r.run_id "
                             "WHERE r.detail LIKE '%<script>%' LIMIT 1").fetchone()
    all_units = db.execute("SELECT COUNT(DISTINCT serial) + SUM(serial = 0) - MAX(serial = 0) "
                           "FROM runs WHERE verb <> 'cal'").fetchone()[0]
    return {
        "from": utc_date(start), "to": utc_date(end), "groups": groups, "pareto": pareto,
        "unit": unit_runs, "script_unit": script_unit[0] if script_unit else None,
        "units": all_units,
        "cal_uploads": db.execute("SELECT COUNT(*) FROM runs WHERE verb = 'cal'").fetchone()[0],
        "measurements": dict(db.execute("SELECT name, COUNT(*) FROM measurements GROUP BY name")),
        "drift_station": (db.execute("SELECT station_address FROM measurements WHERE name = ? "
                                     "LIMIT 1", (DRIFTING,)).fetchone() or [None])[0],
    }


def browser(trusted_certificate=False):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # Headless as root on a machine without a network: no sandbox, no GPU, and
    # nothing that reaches out for updates or sync.
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="qdts-chromium-"),
                 "--window-size=1280,1500"):
        options.add_argument(flag)
    # The console, to see that the pages run into nothing the CSP refuses.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if trusted_certificate:
        # The test's self-signed certificate (the HTTP side checks it against --cafile).
        options.add_argument("--ignore-certificate-errors")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    return driver


def text_of(driver, selector):
    return driver.find_element(By.CSS_SELECTOR, selector).text.strip()


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def http_status(url, cafile=None):
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    try:
        with urllib.request.urlopen(url, timeout=10, context=context) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def console_errors(driver):
    """The console's errors since the last call (the favicon the dashboard has none of aside)."""
    errors = [entry["message"] for entry in driver.get_log("browser")
              if entry.get("level") == "SEVERE" and "/favicon.ico" not in entry["message"]]
    for message in errors:
        print("console: " + message)
    return errors


def shoot(driver, directory, name):
    """Saves the page shown as DIRECTORY/dashboard-NAME.png (the README's pictures)."""
    if directory:
        driver.set_window_size(1280, 1500)
        path = "%s/dashboard-%s.png" % (directory, name)
        driver.save_screenshot(path)
        print("screenshot: " + path)


def check_measurements(driver, base, period, want, screenshots):
    """The measurements list, one measurement's charts, the drift flag on the overview."""
    from urllib.parse import quote
    check(want["measurements"].get(DRIFTING, 0) >= 7,
          "the database holds a series of %s figures" % DRIFTING)
    station = want["drift_station"]
    console_errors(driver)  # what the pages before left
    driver.get(base + "/?" + period)
    flags = driver.find_elements(By.CSS_SELECTOR, "#drift li.drift-flag")
    named = [f for f in flags if f.get_attribute("data-name") == DRIFTING]
    check(len(named) == 1 and named[0].get_attribute("data-station") == station and
          ("%s on station %s drifting since" % (DRIFTING, station)) in named[0].text,
          "the overview flags %s on station %s as drifting" % (DRIFTING, station))
    for steady in STEADY:
        check(not [f for f in flags if f.get_attribute("data-name") == steady],
              "no drift flag for the steady %s" % steady)
    overview = json.loads(http_status(base + "/api/overview?" + period)[1])
    check(any(d["name"] == DRIFTING for d in overview.get("drift", [])),
          "the overview's JSON names the drift too")
    check(not console_errors(driver), "the overview logs no console error")
    shoot(driver, screenshots, "overview")

    driver.get(base + "/measurements?" + period)
    rows = driver.find_elements(By.CSS_SELECTOR, "#measurements tbody tr")
    check(len(rows) >= len(want["measurements"]), "the list shows every measurement")
    row = driver.find_element(By.CSS_SELECTOR, 'tr[data-name="%s"]' % DRIFTING)
    check(row.find_element(By.CSS_SELECTOR, "[data-field=count]").text ==
          str(want["measurements"][DRIFTING]), "the list counts the %s points" % DRIFTING)
    check(not console_errors(driver), "the measurements page logs no console error")
    shoot(driver, screenshots, "measurements")
    follow(driver, row.find_element(By.CSS_SELECTOR, "a").click)
    check(text_of(driver, "#measurement-name") == DRIFTING, "the list links the measurement page")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#control-chart polyline.series")) == 1,
          "the control chart draws the series")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#control-chart line.control-limit")) == 2,
          "the control chart draws both control limits")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#control-chart circle.beyond")) > 0,
          "points beyond the control limits are marked")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#histogram rect.bar")) > 0,
          "the histogram has bars")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#rules li")) > 0,
          "the page names the run rules that fired")
    check(text_of(driver, ".card [data-field=count]") == str(want["measurements"][DRIFTING]),
          "the measurement page counts every point")
    check(not console_errors(driver), "the measurement page logs no console error")
    shoot(driver, screenshots, "measurement")
    query = "name=%s&station=%s&%s" % (quote(DRIFTING), quote(station), period)
    answer = json.loads(http_status(base + "/api/measurement?" + query)[1])
    check(answer["count"] == want["measurements"][DRIFTING] and
          len(answer["points"]) == answer["count"] and answer["rules"],
          "the measurement's JSON has every point and the rules that fired")
    status, csv = http_status(base + "/api/measurement.csv?" + query)
    check(status == 200 and len(csv.strip().split("\n")) == answer["count"] + 1,
          "the measurement's CSV has a line per point")
    steady = json.loads(http_status(base + "/api/measurement?name=%s&%s" %
                                    (quote(STEADY[0]), period))[1])
    check(steady["count"] > 0 and not steady["rules"], "the steady %s fires no rule" % STEADY[0])


def log_in(driver, user, password):
    driver.find_element(By.CSS_SELECTOR, "form.login input[name=user]").send_keys(user)
    box = driver.find_element(By.CSS_SELECTOR, "form.login input[name=password]")
    box.send_keys(password)
    follow(driver, box.submit)


def check_login(args, want):
    """The dashboard with a user: nothing without logging in, then everything."""
    base = args.url.rstrip("/")
    user, password = args.login.split(":", 1)
    period = "from=%s&to=%s" % (want["from"], want["to"])
    https = base.startswith("https:")
    driver = browser(trusted_certificate=https)
    try:
        driver.get(base + "/?" + period)
        check("/login?next=" in driver.current_url, "the overview leads to the login page")
        check(len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 0,
              "nothing of the line shows before logging in")
        check(driver.find_element(By.CSS_SELECTOR, "form.login input[type=password]") is not None,
              "the login page asks for a password")
        if args.login_screenshot:
            driver.save_screenshot(args.login_screenshot)
            print("screenshot: " + args.login_screenshot)
        log_in(driver, user, password + "x")
        check("Wrong user or password" in text_of(driver, "form.login p.error"),
              "a wrong password is refused")
        check(len(driver.get_cookies()) == 0, "a refused login sets no cookie")
        # The delay after a failure (1 s), then the right password.
        time.sleep(1.5)
        log_in(driver, user, password)
        check(driver.current_url.rstrip("/").endswith("/?" + period),
              "the login leads back to the page asked for")
        check(text_of(driver, ".card [data-field=units-tested]") == str(want["units"]),
              "logged in, the overview shows %d units tested" % want["units"])
        check(text_of(driver, "header form.logout span") == user,
              "the header names the user and offers logout")
        cookies = {c["name"]: c for c in driver.get_cookies()}
        cookie = cookies.get("qdts_session", {})
        check(cookie.get("httpOnly") is True, "the session cookie is HttpOnly")
        check(cookie.get("sameSite") == "Strict", "the session cookie is SameSite=Strict")
        check(cookie.get("secure") is https, "the session cookie is Secure exactly on HTTPS")
        check(len(cookie.get("value", "")) == 64, "the session id is 32 random bytes")
        if args.screenshot:
            driver.set_window_size(1280, 1500)
            driver.save_screenshot(args.screenshot)
            print("screenshot: " + args.screenshot)
        driver.get(base + "/unit/%d" % want["unit"][0])
        check(len(driver.find_elements(By.CSS_SELECTOR, "section.run")) == want["unit"][1],
              "a unit's page is served in the session")
        follow(driver, driver.find_element(By.CSS_SELECTOR, "header form.logout button").click)
        check("/login" in driver.current_url, "logout leads to the login page")
        driver.get(base + "/unit/%d" % want["unit"][0])
        check("/login?next=" in driver.current_url, "after logout the pages need a login again")
        check(http_status(base + "/api/overview?" + period, args.cafile)[0] == 401,
              "the API without a session is answered 401")
        check(http_status(base + "/api/runs?" + period, args.cafile)[0] == 401,
              "the run download without a session is answered 401")
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("database")
    parser.add_argument("--screenshot")
    parser.add_argument("--login")
    parser.add_argument("--cafile")
    parser.add_argument("--login-screenshot")
    parser.add_argument("--screenshot-dir")
    args = parser.parse_args()
    base = args.url.rstrip("/")
    if args.login:
        check_login(args, expected_from_database(args.database))
        if FAILURES:
            print("%d check(s) failed" % len(FAILURES))
            return 1
        print("all checks passed")
        return 0
    want = expected_from_database(args.database)
    period = "from=%s&to=%s" % (want["from"], want["to"])
    check(len(want["groups"]) > 0 and len(want["pareto"]) > 0,
          "the database holds results with failures")

    driver = browser()
    try:
        # The overview: cards, the table per station program, the Pareto.
        driver.get(base + "/?" + period + "&bucket=hour")
        total_runs = sum(g["runs"] for g in want["groups"].values())
        check(text_of(driver, ".card [data-field=units-tested]") == str(want["units"]),
              "units tested card shows %d" % want["units"])
        check(text_of(driver, ".card [data-field=calibration-uploads]") == str(want["cal_uploads"]),
              "calibration uploads card shows %d" % want["cal_uploads"])
        first = sum(g["first"] for g in want["groups"].values())
        first_passed = sum(g["first_passed"] for g in want["groups"].values())
        check(text_of(driver, ".card [data-field=first-pass-yield]") == percent(first_passed, first),
              "first-pass yield card shows %s" % percent(first_passed, first))
        for label, g in sorted(want["groups"].items()):
            row = driver.find_element(By.CSS_SELECTOR, 'tr[data-program="%s"]' % label)
            cell = lambda field: row.find_element(By.CSS_SELECTOR,
                                                  "[data-field=%s]" % field).text.strip()
            check(cell("runs") == str(g["runs"]), "%s: %d runs" % (label, g["runs"]))
            check(cell("runs-passed") == str(g["passed"]), "%s: %d runs passed" % (label, g["passed"]))
            check(cell("units-tested") == str(g["units"]), "%s: %d units tested" % (label, g["units"]))
            check(cell("units-passed") == str(g["units_passed"]),
                  "%s: %d units passed" % (label, g["units_passed"]))
            fpy = "%s (%d/%d)" % (percent(g["first_passed"], g["first"]), g["first_passed"],
                                  g["first"])
            check(cell("first-pass-yield") == fpy, "%s: first-pass yield %s" % (label, fpy))
        top, top_count = want["pareto"][0]
        check(len(want["pareto"]) == 1 or want["pareto"][1][1] < top_count,
              "the data has one test that failed most (%s)" % top)
        bars = driver.find_elements(By.CSS_SELECTOR, "#pareto-chart g.pareto-bar")
        check(len(bars) == len(want["pareto"]), "one Pareto bar per failed test")
        check(bars and bars[0].get_attribute("data-test") == top and
              bars[0].find_element(By.CSS_SELECTOR, "text.label").text == top,
              "the Pareto's first bar is %s" % top)
        check(len(driver.find_elements(By.CSS_SELECTOR, "#yield-chart rect.bar")) > 0,
              "the yield chart has bars")
        check(total_runs == int(json.loads(http_status(base + "/api/overview?" + period)[1])
                                ["total"]["runs"]), "the API's overview counts the same runs")
        if args.screenshot:
            driver.set_window_size(1280, 1500)
            driver.save_screenshot(args.screenshot)
            print("screenshot: " + args.screenshot)
        check_measurements(driver, base, period, want, args.screenshot_dir)

        # A unit's page lists every run, rows coloured by result.
        serial, count = want["unit"]
        driver.get(base + "/unit/%d" % serial)
        shoot(driver, args.screenshot_dir, "unit")
        runs = driver.find_elements(By.CSS_SELECTOR, "section.run")
        check(len(runs) == count, "unit %d lists its %d uploads" % (serial, count))
        failed = driver.find_elements(By.CSS_SELECTOR, "tr.r-error td, tr.r-fatal td")
        passed = driver.find_elements(By.CSS_SELECTOR, "tr.r-passed td")
        check(failed and passed and failed[0].value_of_css_property("background-color") !=
              passed[0].value_of_css_property("background-color"),
              "failed and passed rows have different colours")

        # A script tag a unit carried into its results shows as text and never runs.
        check(want["script_unit"] is not None, "a stored result carries a script tag")
        driver.get(base + "/unit/%d" % want["script_unit"])
        check(no_alert(driver), "the stored script did not run (no alert)")
        check("<script>alert(1)</script>" in driver.find_element(By.TAG_NAME, "main").text,
              "the script tag shows as text")
        check(len(driver.find_elements(By.TAG_NAME, "script")) == 0,
              "the page has no script element")
        driver.get(base + "/?" + period)
        check(no_alert(driver), "the overview runs no stored script")

        # Search by hexadecimal serial from the header's form.
        driver.get(base + "/search")
        box = driver.find_element(By.CSS_SELECTOR, "header input[name=serial]")
        box.send_keys("0x%X" % serial)
        follow(driver, box.submit)
        check(driver.current_url.endswith("/unit/%d" % serial), "search by hex finds the unit")
        driver.get(base + "/search")
        links = driver.find_elements(By.CSS_SELECTOR, "#stations a")
        check(len(links) > 0, "the search page lists the stations")
        if links:
            follow(driver, links[0].click)
            check(len(driver.find_elements(By.CSS_SELECTOR, "#runs tbody tr")) > 0,
                  "a station's newest runs are listed")

        driver.get(base + "/stations?" + period)
        check(not console_errors(driver), "the stations page logs no console error")
        shoot(driver, args.screenshot_dir, "stations")
        driver.get(base + "/live")
        check(not console_errors(driver), "the live view logs no console error")
        shoot(driver, args.screenshot_dir, "live")

        # Bad values and unknown paths.
        driver.get(base + "/?from=yesterday")
        check("from: expected" in text_of(driver, "#error"), "a bad date shows its message")
        check(http_status(base + "/?from=yesterday")[0] == 400, "a bad date is answered 400")
        check(http_status(base + "/unit/12x")[0] == 400, "a bad serial is answered 400")
        check(http_status(base + "/no/such/page")[0] == 404, "an unknown path is answered 404")
        check(http_status(base + "/unit/999")[0] == 404, "an unknown unit is answered 404")
    finally:
        driver.quit()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
