#include "qdts/dashboard.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "qdts/clock.h"
#include "qdts/config.h"
#include "qdts/dashboard_css.h"
#include "qdts/dashboard_format.h"
#include "qdts/dashboard_gate.h"
#include "qdts/dashboard_json.h"
#include "qdts/dashboard_login.h"
#include "qdts/dashboard_pages.h"
#include "qdts/dashboard_queries.h"
#include "qdts/db.h"
#include "qdts/drift_flags.h"
#include "qdts/local_time.h"
#include "qdts/measurement_queries.h"
#include "qdts/queries.h"
#include "qdts/report.h"
#include "qdts/values_left.h"

namespace qdts {

namespace {

constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;
// Longer periods are hourly only on request.
constexpr int64_t kHourlyUpToMs = 2 * kDayMs;
constexpr int64_t kMaxBuckets = 2000;
// The run export's longest period: keeps one answer to a size a browser and
// the database handle in one go (qdts-admin exports any period).
constexpr int64_t kMaxRunsPeriodMs = 31 * kDayMs;
constexpr size_t kParetoCauses = 10;
constexpr size_t kParetoDetails = 3;
constexpr size_t kStationRuns = 200;
// The overview's drift flags judge at most the last week of its period, so
// that a long period does not read every figure of it.
constexpr int64_t kDriftWindowMs = 7 * kDayMs;
constexpr time_t kSocketTimeoutSeconds = 10;
constexpr size_t kMaxRequestBody = 16 * 1024;
constexpr size_t kMaxIdleConnections = 8;
// /api/runs is written this many runs at a time, so that a request holds one
// page in memory however long its period.
constexpr size_t kRunsPage = 100;
// A run export still being written after this long (a client reading very
// slowly) is cut off, so that it gives its worker back.
constexpr auto kMaxAnswerTime = std::chrono::seconds(120);

const char* const kHtml = "text/html; charset=utf-8";
const char* const kJson = "application/json; charset=utf-8";
const char* const kCsv = "text/csv; charset=utf-8";

// A request the dashboard cannot answer: its HTTP status and why.
struct Refusal {
    int status = 0;
    std::string message;
};

bool IsApi(const httplib::Request& request) {
    return request.path.rfind("/api/", 0) == 0;
}

void Fail(const httplib::Request& request, httplib::Response& response, int status,
          const std::string& message) {
    response.status = status;
    if (IsApi(request)) {
        response.set_content(JsonText({{"error", message}, {"status", status}}), kJson);
    } else {
        response.set_content(ErrorPage(status, message), kHtml);
    }
}

// A query parameter, empty when absent.
std::string Param(const httplib::Request& request, const char* name) {
    return request.has_param(name) ? request.get_param_value(name) : std::string();
}

// The period of from, to and bucket; defaults: today (UTC), hourly up to two days.
// Dates and times are wall-clock times of the line's zone.
bool ParsePeriod(const httplib::Request& request, const std::string& zone, PeriodView* period,
                 Refusal* refusal) {
    const std::string from = Param(request, "from");
    const std::string to = Param(request, "to");
    const std::string bucket = Param(request, "bucket");
    const std::string zoneName = zone.empty() ? "UTC" : zone;
    period->zone = zone;
    period->fromMs = LocalDayStart(zone, NowMs());
    if (!from.empty() && !ParseLocal(zone, from, &period->fromMs)) {
        *refusal = {400, "from: expected YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (" + zoneName +
                             "), got \"" + from + "\""};
        return false;
    }
    // From a local midnight, the next one (a day of 23 or 25 hours when the
    // clocks change); from another time, a day of 24 hours.
    period->toMs = LocalDayStart(zone, period->fromMs) == period->fromMs
                       ? LocalDayStart(zone, period->fromMs + kDayMs + kDayMs / 2)
                       : period->fromMs + kDayMs;
    if (!to.empty() && !ParseLocal(zone, to, &period->toMs)) {
        *refusal = {400, "to: expected YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (" + zoneName +
                             "), got \"" + to + "\""};
        return false;
    }
    if (period->toMs <= period->fromMs) {
        *refusal = {400, "to must be later than from (the period is [from, to))"};
        return false;
    }
    if (bucket.empty()) {
        period->hourly = period->toMs - period->fromMs <= kHourlyUpToMs + kHourMs;
    } else if (bucket == "hour" || bucket == "day") {
        period->hourly = bucket == "hour";
    } else {
        *refusal = {400, "bucket: expected hour or day, got \"" + bucket + "\""};
        return false;
    }
    const int64_t width = period->hourly ? kHourMs : kDayMs;
    if ((period->toMs - period->fromMs) / width >= kMaxBuckets) {
        *refusal = {400, "the period is too long for " +
                             std::string(period->hourly ? "hourly" : "daily") +
                             " buckets: at most " + std::to_string(kMaxBuckets) +
                             (period->hourly ? " hours (use bucket=day)" : " days")};
        return false;
    }
    return true;
}

// The request's period, or false once the request is refused with the reason.
bool PeriodOrRefuse(const httplib::Request& request, httplib::Response& response,
                    const std::string& zone, PeriodView* period) {
    Refusal refusal;
    if (ParsePeriod(request, zone, period, &refusal)) return true;
    Fail(request, response, refusal.status, refusal.message);
    return false;
}

// Decimal, 0x hex, or hex digits with a letter among them (as copied from a
// request line or a label without its 0x); spaces around are ignored.
bool ParseSerialPath(const std::string& raw, uint64_t* serial, Refusal* refusal) {
    const size_t first = raw.find_first_not_of(" \t");
    const size_t last = raw.find_last_not_of(" \t");
    std::string text = first == std::string::npos ? "" : raw.substr(first, last + 1 - first);
    if (!text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
        text.find_first_of("abcdefABCDEF") != std::string::npos) {
        text = "0x" + text;
    }
    if (ParseSerial(text, serial)) return true;
    *refusal = {
        400, "serial: expected a decimal number or 0x and hexadecimal digits, got \"" + raw + "\""};
    return false;
}

// A run export written a page of runs at a time on one read-only connection,
// so that a request holds one page in memory however long its period.
struct RunsAnswer {
    std::unique_ptr<Db> db;
    PeriodView period;
    std::vector<RunRecord> page;
    bool started = false;
    bool finished = false;
    std::chrono::steady_clock::time_point deadline;

    // Writes the page read last and reads the next one. False ends the
    // answer short (the status is sent: it is then no valid JSON).
    bool WriteNext(httplib::DataSink& sink, const LogFunction& log, const std::string& path) {
        if (std::chrono::steady_clock::now() > deadline) {
            log("dashboard: " + path + ": cut off, not read in time");
            return false;
        }
        std::string text = started ? "" : "[";
        for (const RunRecord& run : page) {
            text += (started ? ",\n" : "\n") + RunJson(run);
            started = true;
        }
        const int64_t lastId = page.empty() ? 0 : page.back().id;
        std::string error;
        if (page.size() < kRunsPage) {
            page.clear();
            finished = true;
        } else if (!QueryRunsPage(db.get(), period.fromMs, period.toMs, lastId, kRunsPage, &page,
                                  &error)) {
            log("dashboard: " + path + ": database: " + error);
            db.reset();
            return false;
        }
        if (finished) text += "\n]\n";
        if (!sink.write(text.data(), text.size())) return false;
        if (finished) sink.done();
        return true;
    }
};

// Whether a handler answers with a page or with the same data as JSON or CSV.
enum class Answer { kPage, kJson, kCsv };

// A CSV download, with the file name a browser saves it under.
void SetCsv(httplib::Response& response, const std::string& text, const std::string& name) {
    response.set_header("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
    response.set_content(text, kCsv);
}

}  // namespace

struct Dashboard::Impl {
    Impl(std::string target, LogFunction log)
        : target(std::move(target)), log(std::move(log)), http(GateLimits{}, this->log) {}

    // Runs work on a read-only connection of the pool. False (and the response
    // filled) when the database cannot be reached or the work fails.
    template <typename Work>
    bool WithDb(const httplib::Request& request, httplib::Response& response, Work work) {
        std::string error;
        std::unique_ptr<Db> db = Borrow(&error);
        if (db && work(db.get(), &error)) {
            Return(std::move(db));
            return true;
        }
        // A connection that failed may be broken: it is not returned to the pool.
        log("dashboard: " + request.path + ": database: " + error);
        Fail(request, response, 503, "the database cannot be read: " + error);
        return false;
    }

    // An idle connection, or a new one that refuses every write.
    std::unique_ptr<Db> Borrow(std::string* error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                std::unique_ptr<Db> db = std::move(idle.back());
                idle.pop_back();
                return db;
            }
        }
        std::unique_ptr<Db> db = OpenDatabase(target, error);
        if (!db) return nullptr;
        const bool readOnly =
            db->dialect() == Dialect::kSqlite
                ? db->Exec("PRAGMA query_only = ON", {}, error)
                : db->Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, error);
        return readOnly ? std::move(db) : nullptr;
    }

    void Return(std::unique_ptr<Db> db) {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.size() < kMaxIdleConnections) idle.push_back(std::move(db));
    }

    void Configure();
    void Routes();
    // A page with its JSON and CSV downloads, all answered by one handler.
    using PageHandler = void (Impl::*)(const httplib::Request&, httplib::Response&, Answer);
    void PageRoutes(const char* page, const char* json, const char* csv, PageHandler handler);

    void ServeOverview(const httplib::Request& request, httplib::Response& response, Answer answer);
    void ServeUnit(const httplib::Request& request, httplib::Response& response, Answer answer);
    void ServeRuns(const httplib::Request& request, httplib::Response& response);
    void ServeBlocks(const httplib::Request& request, httplib::Response& response);
    void ServeStations(const httplib::Request& request, httplib::Response& response);
    void ServeSearch(const httplib::Request& request, httplib::Response& response);
    void ServeStationYields(const httplib::Request& request, httplib::Response& response,
                            Answer answer);
    void ServeLive(const httplib::Request& request, httplib::Response& response, Answer answer);
    void ServeMeasurements(const httplib::Request& request, httplib::Response& response,
                           Answer answer);
    void ServeMeasurement(const httplib::Request& request, httplib::Response& response,
                          Answer answer);
    std::vector<LiveStation> Live() const {
        return live != nullptr ? live->Snapshot() : std::vector<LiveStation>();
    }
    void ServeException(const httplib::Request& request, httplib::Response& response,
                        const std::exception_ptr& e);

    const std::string target;
    LogFunction log;
    std::atomic<int64_t> valuesLeftWarning{ServerConfig().valuesLeftWarning};
    std::string line;                    // whose blocks are shown
    std::string zone;                    // the line's time zone (setting timezone; empty: UTC)
    DriftCache drift;                    // the overview's drift flags between requests
    const LiveStations* live = nullptr;  // the station side's open connections
    std::mutex mutex;
    std::vector<std::unique_ptr<Db>> idle;
    GatedHttpServer http;
    // No users until SetUsers: every request is let through.
    std::unique_ptr<DashboardLogin> login{new DashboardLogin({}, false, log)};
    std::thread thread;
    std::atomic<bool> finished{false};
    bool started = false;
    std::vector<std::string> probePaths;
};

namespace {

void ServeCss(const httplib::Request&, httplib::Response& response) {
    response.set_content(DashboardCss(), "text/css; charset=utf-8");
}

// Read-only: every other method (but logging in and out) is refused before routing.
httplib::Server::HandlerResponse RefuseWrites(const httplib::Request& request,
                                              httplib::Response& response) {
    if (LoginMethodAllowed(request)) return httplib::Server::HandlerResponse::Unhandled;
    response.set_header("Allow", "GET, HEAD");
    Fail(request, response, 405, "the dashboard is read-only: GET and HEAD only");
    return httplib::Server::HandlerResponse::Handled;
}

// An answer the library made without a body (no route, a bad request) gets
// the dashboard's error page or JSON.
httplib::Server::HandlerResponse ServeLibraryError(const httplib::Request& request,
                                                   httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (response.status == 404) {
        Fail(request, response, 404, "no such page: " + request.path);
    } else {
        Fail(request, response, response.status, "the request cannot be served");
    }
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void Dashboard::Impl::Configure() {
    http.set_read_timeout(kSocketTimeoutSeconds);
    http.set_write_timeout(kSocketTimeoutSeconds);
    http.set_keep_alive_timeout(kSocketTimeoutSeconds);
    http.set_payload_max_length(kMaxRequestBody);
    // Pages go out in several writes: without this each waits for a delayed ACK.
    http.set_tcp_nodelay(true);
    // SO_REUSEADDR only (a restart binds at once), not the library's default
    // SO_REUSEPORT, with which a second server on the same port would share
    // the visitors with the first instead of failing to start.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_default_headers({
        // No script runs on these pages, and nothing is loaded from elsewhere.
        {"Content-Security-Policy",
         "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; "
         "base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    http.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (RefuseWrites(request, response) == httplib::Server::HandlerResponse::Handled) {
                return httplib::Server::HandlerResponse::Handled;
            }
            // Health and metrics are for monitors, which do not log in.
            if (std::find(probePaths.begin(), probePaths.end(), request.path) != probePaths.end()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            return login->Check(request, response);
        });
    http.set_error_handler(httplib::Server::HandlerWithResponse(ServeLibraryError));
    http.set_exception_handler(
        [this](const httplib::Request& request, httplib::Response& response,
               const std::exception_ptr& e) { ServeException(request, response, e); });
}

void Dashboard::Impl::PageRoutes(const char* page, const char* json, const char* csv,
                                 PageHandler handler) {
    using Request = httplib::Request;
    using Response = httplib::Response;
    // The CSV route first: a JSON pattern may match its path too.
    http.Get(csv, [this, handler](const Request& q, Response& r) {
        (this->*handler)(q, r, Answer::kCsv);
    });
    // Pages seen in a session get the logout button (before the library
    // compresses the answer).
    http.Get(page, [this, handler](const Request& q, Response& r) {
        (this->*handler)(q, r, Answer::kPage);
        login->AddLogout(q, r);
    });
    http.Get(json, [this, handler](const Request& q, Response& r) {
        (this->*handler)(q, r, Answer::kJson);
    });
}

void Dashboard::Impl::Routes() {
    using Request = httplib::Request;
    using Response = httplib::Response;
    http.Get("/static/dashboard.css", ServeCss);
    // Pages seen in a session get the logout button (before the library
    // compresses the answer).
    PageRoutes("/", "/api/overview", "/api/overview.csv", &Impl::ServeOverview);
    PageRoutes("/stations", "/api/station-yields", "/api/station-yields.csv",
               &Impl::ServeStationYields);
    PageRoutes("/live", "/api/live", "/api/live.csv", &Impl::ServeLive);
    // The CSV pattern before the JSON one, which would also match it.
    PageRoutes(R"(/unit/([^/]+))", R"(/api/unit/([^/]+))", R"(/api/unit/([^/]+)\.csv)",
               &Impl::ServeUnit);
    PageRoutes("/measurements", "/api/measurements", "/api/measurements.csv",
               &Impl::ServeMeasurements);
    PageRoutes("/measurement", "/api/measurement", "/api/measurement.csv", &Impl::ServeMeasurement);
    http.Get("/api/runs", [this](const Request& q, Response& r) { ServeRuns(q, r); });
    http.Get("/api/blocks", [this](const Request& q, Response& r) { ServeBlocks(q, r); });
    http.Get("/api/stations", [this](const Request& q, Response& r) { ServeStations(q, r); });
    http.Get("/search", [this](const Request& q, Response& r) {
        ServeSearch(q, r);
        login->AddLogout(q, r);
    });
    http.Get("/login", [this](const Request& q, Response& r) { login->ServeLoginPage(q, r); });
    http.Post("/login", [this](const Request& q, Response& r) { login->ServeLogin(q, r); });
    http.Post("/logout", [this](const Request& q, Response& r) { login->ServeLogout(q, r); });
}

void Dashboard::Impl::ServeException(const httplib::Request& request, httplib::Response& response,
                                     const std::exception_ptr& e) {
    std::string what = "unknown error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
    }
    log("dashboard: " + request.path + ": " + what);
    Fail(request, response, 500, "internal error");
}

void Dashboard::Impl::ServeOverview(const httplib::Request& request, httplib::Response& response,
                                    Answer answer) {
    const bool json = answer != Answer::kPage;
    PeriodView period;
    if (!PeriodOrRefuse(request, response, zone, &period)) return;
    Overview result;
    std::vector<BlockLeft> blocks;
    std::vector<DriftFlag> flags;
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryOverview(db, period.fromMs, period.toMs, period.hourly, zone, kParetoCauses,
                                 kParetoDetails, &result, error) &&
                   (answer == Answer::kCsv ||
                    drift.Flags(db, std::max(period.fromMs, period.toMs - kDriftWindowMs),
                                period.toMs, &flags, error)) &&
                   (json || QueryValuesLeft(db, line, &blocks, error));
        })) {
        return;
    }
    if (answer == Answer::kCsv) {
        SetCsv(response, OverviewCsv(result), "overview-" + DateText(zone, period.fromMs));
    } else if (json) {
        nlohmann::json j = OverviewJson(result);
        j["drift"] = DriftJson(flags);
        response.set_content(JsonText(j), kJson);
    } else {
        response.set_content(
            OverviewPage(result, period,
                         DriftPanel(flags, period) +
                             ValuesLeftPanel(line, blocks, valuesLeftWarning.load())),
            kHtml);
    }
}

void Dashboard::Impl::ServeUnit(const httplib::Request& request, httplib::Response& response,
                                Answer answer) {
    uint64_t serial = 0;
    Refusal refusal;
    if (!ParseSerialPath(request.matches[1], &serial, &refusal)) {
        return Fail(request, response, refusal.status, refusal.message);
    }
    UnitHistory history;
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryUnit(db, serial, &history, error);
        })) {
        return;
    }
    if (!history.allocation && history.runs.empty() && history.macs.empty()) {
        return Fail(request, response, 404,
                    "no unit " + std::to_string(serial) + " in the records");
    }
    if (answer == Answer::kCsv) {
        SetCsv(response, RunsCsv(history.runs, zone), "unit-" + std::to_string(serial));
    } else if (answer == Answer::kJson) {
        response.set_content(JsonText(UnitJson(history)), kJson);
    } else {
        response.set_content(UnitPage(history, zone), kHtml);
    }
}

void Dashboard::Impl::ServeRuns(const httplib::Request& request, httplib::Response& response) {
    if (Param(request, "from").empty() || Param(request, "to").empty()) {
        return Fail(request, response, 400, "from and to are both needed");
    }
    PeriodView period;
    if (!PeriodOrRefuse(request, response, zone, &period)) return;
    if (period.toMs - period.fromMs > kMaxRunsPeriodMs) {
        return Fail(request, response, 400,
                    "the period is longer than 31 days: export longer ones with qdts-admin");
    }
    // The first page is read here, so that a database that cannot be read is
    // still answered 503.
    auto answer = std::make_shared<RunsAnswer>();
    answer->period = period;
    answer->deadline = std::chrono::steady_clock::now() + kMaxAnswerTime;
    std::string error;
    answer->db = Borrow(&error);
    if (!answer->db || !QueryRunsPage(answer->db.get(), period.fromMs, period.toMs, 0, kRunsPage,
                                      &answer->page, &error)) {
        log("dashboard: " + request.path + ": database: " + error);
        return Fail(request, response, 503, "the database cannot be read: " + error);
    }
    const std::string path = request.path;
    response.set_chunked_content_provider(
        kJson,
        [this, answer, path](size_t, httplib::DataSink& sink) {
            return answer->WriteNext(sink, log, path);
        },
        [this, answer](bool success) {
            if (success && answer->db) Return(std::move(answer->db));
        });
}

void Dashboard::Impl::ServeBlocks(const httplib::Request& request, httplib::Response& response) {
    std::vector<BlockLeft> blocks;
    if (WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryValuesLeft(db, line, &blocks, error);
        })) {
        response.set_content(JsonText(ValuesLeftJson(line, blocks, valuesLeftWarning.load())),
                             kJson);
    }
}

void Dashboard::Impl::ServeStations(const httplib::Request& request, httplib::Response& response) {
    std::vector<StationSummary> stations;
    if (WithDb(request, response,
               [&](Db* db, std::string* error) { return QueryStations(db, &stations, error); })) {
        response.set_content(JsonText(StationsJson(stations)), kJson);
    }
}

void Dashboard::Impl::ServeSearch(const httplib::Request& request, httplib::Response& response) {
    const std::string serialText = Param(request, "serial");
    const std::string program = Param(request, "program");
    const std::string address = Param(request, "address");
    if (!serialText.empty()) {
        uint64_t serial = 0;
        Refusal refusal;
        if (!ParseSerialPath(serialText, &serial, &refusal)) {
            return Fail(request, response, refusal.status, refusal.message);
        }
        response.set_redirect("/unit/" + std::to_string(serial), 303);
        return;
    }
    std::vector<StationSummary> stations;
    std::vector<RunSummary> runs;
    const bool station = !program.empty() || !address.empty();
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryStations(db, &stations, error) &&
                   (!station || QueryRecentRuns(db, program, address, kStationRuns, &runs, error));
        })) {
        return;
    }
    response.set_content(
        SearchPage(serialText, program, address, stations, station ? &runs : nullptr, zone), kHtml);
}

void Dashboard::Impl::ServeStationYields(const httplib::Request& request,
                                         httplib::Response& response, Answer answer) {
    PeriodView period;
    if (!PeriodOrRefuse(request, response, zone, &period)) return;
    std::vector<StationYield> stations;
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryStationYields(db, period.fromMs, period.toMs, &stations, error);
        })) {
        return;
    }
    if (answer == Answer::kCsv) {
        SetCsv(response, StationYieldsCsv(stations, zone),
               "stations-" + DateText(zone, period.fromMs));
    } else if (answer == Answer::kJson) {
        response.set_content(
            JsonText(StationYieldsJson(stations, period.fromMs, period.toMs, zone)), kJson);
    } else {
        response.set_content(StationsPage(stations, period, Live(), NowMs()), kHtml);
    }
}

void Dashboard::Impl::ServeLive(const httplib::Request&, httplib::Response& response,
                                Answer answer) {
    const std::vector<LiveStation> stations = Live();
    if (answer == Answer::kCsv) {
        SetCsv(response, LiveCsv(stations, zone), "live");
    } else if (answer == Answer::kJson) {
        response.set_content(JsonText(LiveJson(stations, NowMs())), kJson);
    } else {
        response.set_content(LivePage(stations, zone, NowMs()), kHtml);
    }
}

void Dashboard::Impl::ServeMeasurements(const httplib::Request& request,
                                        httplib::Response& response, Answer answer) {
    PeriodView period;
    if (!PeriodOrRefuse(request, response, zone, &period)) return;
    const std::string station = Param(request, "station");
    std::vector<MeasurementSummary> list;
    // The page shows each station's series; the downloads too unless asked
    // for all stations together (per_station=0).
    const bool perStation = station.empty() && Param(request, "per_station") != "0";
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            return QueryMeasurementSummaries(db, period.fromMs, period.toMs, perStation, station,
                                             &list, error);
        })) {
        return;
    }
    if (answer == Answer::kCsv) {
        SetCsv(response, MeasurementsCsv(list), "measurements-" + DateText(zone, period.fromMs));
    } else if (answer == Answer::kJson) {
        response.set_content(
            JsonText(MeasurementsJson(list, period.fromMs, period.toMs, zone, station)), kJson);
    } else {
        response.set_content(MeasurementsPage(list, period, station), kHtml);
    }
}

void Dashboard::Impl::ServeMeasurement(const httplib::Request& request, httplib::Response& response,
                                       Answer answer) {
    const std::string name = Param(request, "name");
    if (name.empty()) return Fail(request, response, 400, "name: the measurement's name is needed");
    PeriodView period;
    if (!PeriodOrRefuse(request, response, zone, &period)) return;
    if (period.toMs - period.fromMs > kMaxRunsPeriodMs * 12) {
        return Fail(request, response, 400, "the period is longer than a year");
    }
    const std::string station = Param(request, "station");
    std::vector<MeasurementPoint> points;
    std::vector<MeasurementSummary> perStation;
    if (!WithDb(request, response, [&](Db* db, std::string* error) {
            if (!QueryMeasurementPoints(db, name, station, period.fromMs, period.toMs, &points,
                                        error)) {
                return false;
            }
            // Each station's series, from the same points.
            std::map<std::string, std::vector<MeasurementPoint>> byStation;
            for (const MeasurementPoint& p : points) byStation[p.station].push_back(p);
            for (const auto& [address, series] : byStation) {
                perStation.push_back({name, address, StatsOf(series), series.front().receivedMs,
                                      series.back().receivedMs});
            }
            return true;
        })) {
        return;
    }
    if (answer == Answer::kCsv) {
        SetCsv(response, MeasurementCsv(name, points, zone),
               "measurement-" + DateText(zone, period.fromMs));
    } else if (answer == Answer::kJson) {
        response.set_content(JsonText(MeasurementJson(name, station, points, perStation,
                                                      period.fromMs, period.toMs, zone)),
                             kJson);
    } else {
        response.set_content(MeasurementPage(name, station, points, perStation, period), kHtml);
    }
}

Dashboard::Dashboard(const std::string& databaseTarget, LogFunction log)
    : impl_(new Impl(databaseTarget, std::move(log))) {
    impl_->Configure();
    impl_->Routes();
}

Dashboard::~Dashboard() {
    // The library closes a bound socket only when its loop ends: a dashboard
    // bound but never started runs its loop for a moment to let the port go.
    if (port_ != 0 && !impl_->started) Start();
    Stop();
}

bool Dashboard::Listen(const std::string& address, uint16_t port, std::string* error) {
    int bound = -1;
    if (port == 0) {
        bound = impl_->http.bind_to_any_port(address);
    } else if (impl_->http.bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) {
        *error = "dashboard: cannot listen on " + address + ":" + std::to_string(port);
        return false;
    }
    port_ = static_cast<uint16_t>(bound);
    return true;
}

void Dashboard::Start() {
    impl_->started = true;
    impl_->http.StartGate();
    impl_->thread = std::thread([this] {
        impl_->http.listen_after_bind();
        impl_->finished = true;
    });
}

void Dashboard::SetValuesLeftWarning(int64_t below) {
    impl_->valuesLeftWarning.store(below);
}

bool Dashboard::EnableTls(const std::string& certificateFile, const std::string& keyFile,
                          std::string* error) {
    return impl_->http.EnableTls(certificateFile, keyFile, error);
}

void Dashboard::SetUsers(const std::vector<DashboardUser>& users) {
    impl_->login.reset(new DashboardLogin(users, impl_->http.tls(), impl_->log));
}

void Dashboard::ServeProbe(const std::string& path, PlainHandler handler) {
    impl_->probePaths.push_back(path);
    impl_->http.SetProbePaths(impl_->probePaths);
    impl_->http.Get(
        path, [handler = std::move(handler)](const httplib::Request&, httplib::Response& response) {
            const PlainAnswer answer = handler();
            response.status = answer.status;
            response.set_content(answer.body, answer.contentType);
        });
}

void Dashboard::SetLine(const std::string& line) {
    impl_->line = line;
}

void Dashboard::SetTimeZone(const std::string& zone) {
    impl_->zone = zone;
}

void Dashboard::SetLiveStations(const LiveStations* live) {
    impl_->live = live;
}

void Dashboard::Stop() {
    if (!impl_->thread.joinable()) return;
    // stop() only ends a loop that runs: wait for it to start (or to have failed).
    while (!impl_->http.is_running() && !impl_->finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->http.stop();
    impl_->thread.join();
    impl_->http.StopGate();
}

}  // namespace qdts
