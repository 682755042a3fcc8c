// Health and metrics: /metrics scraped after station runs and checked against
// what the stations did, /healthz with the database there and gone and with
// the station port closed, on SQLite and PostgreSQL; probes answered while
// every dashboard worker is busy.
#include "qdts/health.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "qdts/dashboard_gate.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"
#include "station/server.h"

namespace qdts {
namespace {

// A scrape as sample ("name{labels}") -> value; fails the test on a line
// that is not a comment or a sample, or a sample whose family has no TYPE.
std::map<std::string, double> ParseScrape(const std::string& text) {
    // Keys are the sample name followed by its label braces as printed, so each label set of a
    // family is its own entry, and a repeated key keeps its last value.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    // A family typed other than counter, gauge or histogram matches neither pattern and fails as a
    // line outside the format.
    const std::regex typeLine(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    // Label values may hold anything but a closing brace; the value allows a sign, digits, a dot
    // and an exponent, so NaN or Inf values fail.
    const std::regex sampleLine(R"(([a-z_]+)(\{[^}]*\})? (-?[0-9.e+]+))");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, typeLine)) {
            types[m[1]] = m[2];
        } else if (line.rfind("# HELP ", 0) == 0) {
            continue;
        } else if (std::regex_match(line, m, sampleLine)) {
            std::string family = m[1];
            // A histogram's samples add a suffix to the family name; it is stripped only while the
            // name has no TYPE of its own, so qdts_allocation_seconds_bucket is checked against
            // qdts_allocation_seconds.
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string s = suffix;
                if (!types.count(family) && family.size() > s.size() &&
                    family.compare(family.size() - s.size(), s.size(), s) == 0) {
                    family.resize(family.size() - s.size());
                }
            }
            // A non-fatal check: a bad line is reported and the lines after it are still parsed.
            EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
            samples[std::string(m[1]) + std::string(m[2])] = std::stod(m[3]);
        } else {
            ADD_FAILURE() << "not a line of the text format: \"" << line << "\"";
        }
    }
    return samples;
}

// The value of a sample that must be there.
double Get(const std::map<std::string, double>& samples, const std::string& key) {
    const auto it = samples.find(key);
    EXPECT_NE(samples.end(), it) << "no sample " << key;
    // Returning -1 for a missing sample makes the caller's comparison fail as well, with the value
    // shown, instead of dereferencing the map's end.
    return it == samples.end() ? -1 : it->second;
}

// The histogram's buckets never decrease and +Inf is its count.
void ExpectHistogram(const std::map<std::string, double>& samples, const std::string& name,
                     const std::string& labels, double count) {
    // The le label follows any other labels, joined by a comma, as in kind="serial",le="...".
    const std::string prefix = labels.empty() ? "" : labels + ",";
    double previous = 0;
    for (double bound : LatencyHistogram::kBoundsSeconds) {
        char le[32];
        // %g must print each bound exactly as the server does, or Get reports that bucket missing.
        std::snprintf(le, sizeof le, "%g", bound);
        std::string key = name + "_bucket{";
        key += prefix + "le=\"" + le + "\"}";
        const double n = Get(samples, key);
        // Buckets are cumulative, so each bound's count is at least the previous bound's.
        EXPECT_LE(previous, n) << name << " le " << le;
        previous = n;
    }
    EXPECT_EQ(count, Get(samples, name + "_bucket{" + prefix + "le=\"+Inf\"}")) << name;
    const std::string braces = labels.empty() ? "" : "{" + labels + "}";
    EXPECT_EQ(count, Get(samples, name + "_count" + braces)) << name;
    // Durations vary between runs, so their sum is only checked to be non-negative.
    EXPECT_LE(0, Get(samples, name + "_sum" + braces)) << name;
}

// Runs a station server and a dashboard with the monitoring routes against the backend's store,
// sharing one ServerMetrics, so a scrape reflects what the stations did.
class MonitorTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ServerConfig settings = DefaultConfig();
        // Small blocks, so that what is left is easy to count.
        settings.serials = {{450010002, 450010011}, {450020000, 450020004}};
        settings.macs = {{0x5A1D40002001ULL, 0x5A1D40002008ULL}};
        // Twelve equals the serials left after the scrape test's three allocations, seven plus
        // five.
        settings.valuesLeftWarning = 12;
        ASSERT_NO_FATAL_FAILURE(OpenStore(settings));
        // The pool's commits feed the same metrics the scrape reads, which gives
        // qdts_db_commit_seconds its samples.
        pool->SetMetrics(&metrics);
        settings.listenAddress = "127.0.0.1";
        // Port 0 takes any free port; the real one is read back through server->port().
        settings.port = 0;
        server.reset(new Server(
            settings, pool.get(), [](const std::string&) {}, &metrics));
        std::string error;
        ASSERT_TRUE(server->Listen(&error)) << error;
        server->Start();
        dashboard.reset(new Dashboard(database.target(), [](const std::string&) {}));
        MonitorSettings monitor;
        monitor.databaseTarget = database.target();
        monitor.line = settings.line;
        monitor.valuesLeftWarning = settings.valuesLeftWarning;
        monitor.stationListen = "127.0.0.1:" + std::to_string(server->port());
        // Registered before the dashboard's Listen and Start, as ServeMonitoring requires.
        ServeMonitoring(dashboard.get(), server.get(), &metrics, monitor);
        ASSERT_TRUE(dashboard->Listen("127.0.0.1", 0, &error)) << error;
        dashboard->Start();
        http.reset(new httplib::Client("127.0.0.1", dashboard->port()));
        // Ten seconds is well above the probe's database timeout, so a slow probe still answers
        // within the client's wait.
        http->set_read_timeout(10, 0);
    }
    void TearDown() override {
        // The dashboard stops first because its probe handlers hold pointers to the server and the
        // metrics.
        if (dashboard) dashboard->Stop();
        if (server) server->Stop();
    }

    qdt::ServerLink Station() {
        // Speaks the station protocol over a real socket; a failed hello is recorded as a
        // non-fatal failure, and the link is returned anyway.
        qdt::ServerLink link = qdt::UnconnectedServerLink(&qdt::SystemPlatform());
        std::snprintf(link.address, sizeof link.address, "127.0.0.1");
        link.port = server->port();
        EXPECT_EQ(0, qdt::Connect(&link, qdt::kStationProgramName, 0.65, qdt::kHelloJigCode,
                                  qdt::kServerPassword));
        return link;
    }

    std::map<std::string, double> Scrape() {
        httplib::Result result = http->Get("/metrics");
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(200, result->status);
        // The exact content type that the metrics route sets.
        EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8",
                  result->get_header_value("Content-Type"));
        return ParseScrape(result->body);
    }

    // Waits for the server to see the closed connections.
    void WaitForConnectionsOpen(int64_t count) {
        // Gives up after 500 waits of 10 ms; a count that is never reached then shows up in the
        // scrape's checks.
        for (int i = 0; i < 500 && metrics.connectionsOpen.load() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ServerMetrics metrics;
    std::unique_ptr<Server> server;
    std::unique_ptr<Dashboard> dashboard;
    std::unique_ptr<httplib::Client> http;
};

TEST_P(MonitorTest, ScrapeAfterStationRunsCountsWhatHappened) {
    // In seconds, like the last-upload gauge, so that the two times can bracket it.
    const double before = static_cast<double>(NowMs()) / 1000;
    // The calibration station: a serial, a MAC, results and calibration.
    qdt::ServerLink first = Station();
    uint32_t serial = 0;
    ASSERT_EQ(0, qdt::RequestSerial(&first, &serial));
    uint64_t mac = 0;
    ASSERT_EQ(0, qdt::RequestMAC(&first, &mac));
    const char* rows[] = {"Serial Number : Passed : New Serial"};
    ASSERT_EQ(0, qdt::SendResults(&first, qdt::kJigResultsVerb, rows, 1, serial));
    qdt::CalibrationItem items[qdt::kCalibrationItemCount] = {};
    ASSERT_EQ(0, qdt::SendCalibration(&first, items, serial));
    // A second station takes two serials and a MAC and uploads once; it
    // stays connected through the scrape.
    qdt::ServerLink second = Station();
    ASSERT_EQ(0, qdt::RequestSerial(&second, &serial));
    ASSERT_EQ(0, qdt::RequestSerial(&second, &serial));
    ASSERT_EQ(0, qdt::RequestMAC(&second, &mac));
    ASSERT_EQ(0, qdt::SendResults(&second, qdt::kResultsVerb, rows, 1, serial));
    // Closing the first station leaves the second as the only station connection still open.
    close(first.sock);
    // Outsiders: a refused hello, a request before any hello, a bad request.
    LineClient outsider;
    std::string reply;
    ASSERT_TRUE(outsider.Connect(server->port()));
    // A wrong program name and password, refused with 403.
    ASSERT_TRUE(outsider.Request("ID Other 0.65 QDTJ:00001702 PW:00000000", &reply));
    EXPECT_EQ("403\r\n", reply);
    ASSERT_TRUE(outsider.Connect(server->port()));
    // A request before any hello, then a valid hello and a malformed test request.
    ASSERT_TRUE(outsider.Request("bogus", &reply));
    ASSERT_TRUE(outsider.Request("ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4", &reply));
    ASSERT_TRUE(outsider.Request("test 0xZZ {}", &reply));
    EXPECT_EQ("400\r\n", reply);
    outsider.Close();
    // The outsider's two connections must be seen as closed before the scrape, leaving only the
    // second station's.
    WaitForConnectionsOpen(1);
    const double after = static_cast<double>(NowMs()) / 1000;

    const std::map<std::string, double> s = Scrape();
    EXPECT_EQ(1, Get(s, "qdts_connections_open"));
    EXPECT_EQ(1, Get(s, "qdts_stations_connected"));
    // Four accepted connections: the two stations and the outsider's two.
    EXPECT_EQ(4, Get(s, "qdts_connections_accepted_total"));
    // Three accepted hellos (both stations and the outsider's second), three serials (one plus
    // two), two MACs, and each remaining kind once, exactly as the requests above made them.
    const struct {
        const char* kind;
        const char* status;
        double count;
    } requests[] = {
        {"hello", "200", 3}, {"hello", "403", 1}, {"serial", "200", 3},
        {"mac", "200", 2},   {"test", "200", 1},  {"qtest", "200", 1},
        {"cal", "200", 1},   {"other", "401", 1}, {"other", "400", 1},
    };
    double total = 0;
    for (const auto& r : requests) {
        EXPECT_EQ(r.count, Get(s, std::string("qdts_requests_total{kind=\"") + r.kind +
                                      "\",status=\"" + r.status + "\"}"))
            << r.kind << " " << r.status;
        total += r.count;
    }
    // The sum over every request series must equal the table's total, so a request counted under a
    // wrong kind or status also fails.
    double counted = 0;
    for (const auto& entry : s) {
        if (entry.first.rfind("qdts_requests_total{", 0) == 0) counted += entry.second;
    }
    EXPECT_EQ(total, counted) << "requests counted that did not happen";

    // Three serial and two MAC allocations, and three uploads: results and calibration from the
    // first station, results from the second.
    ExpectHistogram(s, "qdts_allocation_seconds", "kind=\"serial\"", 3);
    ExpectHistogram(s, "qdts_allocation_seconds", "kind=\"mac\"", 2);
    ExpectHistogram(s, "qdts_upload_seconds", "", 3);
    // One commit per allocation and upload: the requests came one at a time.
    ExpectHistogram(s, "qdts_db_commit_seconds", "", 8);
    // No commit on the way failed.
    EXPECT_EQ(0, Get(s, "qdts_db_commit_failures_total"));

    // Three of the first serial block's ten are gone; the second block and
    // the MAC block's eight less two.
    EXPECT_EQ(1, Get(s, "qdts_database_up"));
    // The warning level is exposed exactly as configured.
    EXPECT_EQ(12, Get(s, "qdts_values_left_warning"));
    // The line label is empty because the default configuration's line is.
    EXPECT_EQ(7, Get(s,
                     "qdts_values_left{kind=\"serial\",line=\"\",first=\"450010002\","
                     "last=\"450010011\"}"));
    EXPECT_EQ(5, Get(s,
                     "qdts_values_left{kind=\"serial\",line=\"\",first=\"450020000\","
                     "last=\"450020004\"}"));
    EXPECT_EQ(6, Get(s,
                     "qdts_values_left{kind=\"mac\",line=\"\",first=\"5A1D40002001\","
                     "last=\"5A1D40002008\"}"));

    // Labelled by the uploading station's address and program; the last upload falls between the
    // times taken before and after the requests.
    const double last =
        Get(s, "qdts_last_upload_time_seconds{address=\"127.0.0.1\",program=\"QDTestK5\"}");
    EXPECT_LE(before, last);
    EXPECT_GE(after, last);
    close(second.sock);
}

// Drops the test's PostgreSQL database under the running server.
void DropPostgresDatabase(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t query = target.find('?', slash);
    const std::string name = target.substr(slash + 1, query - slash - 1);
    const std::string admin = target.substr(0, slash + 1) + "postgres" + target.substr(query);
    PGconn* conn = PQconnectdb(admin.c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(conn)) << PQerrorMessage(conn);
    PGresult* result = PQexec(conn, ("DROP DATABASE " + name + " WITH (FORCE)").c_str());
    EXPECT_EQ(PGRES_COMMAND_OK, PQresultStatus(result)) << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
}

// Each fault appears in the 503 body by itself: first the missing database, then the closed
// station port as well.
TEST_P(MonitorTest, HealthSaysWhatIsWrong) {
    httplib::Result result = http->Get("/healthz");
    ASSERT_TRUE(result);
    EXPECT_EQ(200, result->status) << result->body;
    EXPECT_EQ(0u, result->body.rfind("ok\n", 0)) << result->body;

    // The database gone: the SQLite file deleted (the server's open
    // connections would go on writing to the deleted file unseen), the
    // PostgreSQL database dropped.
    if (GetParam() == Backend::kSqlite) {
        // The probe's fresh connection then no longer reaches the stored schema.
        ASSERT_EQ(0, std::remove(database.target().c_str()));
    } else {
        // The test's own store connections are closed before the drop.
        store.reset();
        ASSERT_NO_FATAL_FAILURE(DropPostgresDatabase(database.target()));
    }
    result = http->Get("/healthz");
    ASSERT_TRUE(result);
    EXPECT_EQ(503, result->status);
    EXPECT_NE(std::string::npos, result->body.find("\ndatabase: ")) << result->body;
    // The station port still listens, so only the database is named.
    EXPECT_EQ(std::string::npos, result->body.find("not listening")) << result->body;
    // The scrape still answers, with the counters, and says so.
    const std::map<std::string, double> s = Scrape();
    EXPECT_EQ(0, Get(s, "qdts_database_up"));
    EXPECT_EQ(0u, s.count("qdts_values_left"));

    // Stopping the server closes the station port while the database is still gone.
    server->Stop();
    result = http->Get("/healthz");
    ASSERT_TRUE(result);
    EXPECT_EQ(503, result->status);
    EXPECT_NE(std::string::npos,
              result->body.find("station port 127.0.0.1:" + std::to_string(server->port()) +
                                " not listening"))
        << result->body;
}

QDTS_ON_BOTH_BACKENDS(MonitorTest);

// With the one page worker held by a slow page, a probe is still answered;
// without the probe lane it would wait behind the page.
TEST(ProbeLaneTest, ProbesDoNotWaitBehindPages) {
    GateLimits limits;
    // A single page worker, which the slow page occupies.
    limits.workers = 1;
    GatedHttpServer http(limits, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool pageStarted = false;
    bool release = false;
    // Marks the page as started, then holds the worker until release, for at most 20 seconds.
    http.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock<std::mutex> lock(mutex);
        pageStarted = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        response.set_content("page", "text/plain");
    });
    http.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok\n", "text/plain");
    });
    // Only /healthz goes to the probe lane.
    http.SetProbePaths({"/healthz"});
    const int port = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    http.StartGate();
    // listen_after_bind blocks, so it runs on a thread of its own.
    std::thread loop([&] { http.listen_after_bind(); });

    std::thread page([port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        httplib::Result result = client.Get("/slow");
        EXPECT_TRUE(result && result->status == 200);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The probe is sent only once the page holds the one worker.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return pageStarted; }));
    }
    httplib::Client probe("127.0.0.1", port);
    // Five seconds, far less than the page's twenty, so a probe queued behind the page would time
    // out.
    probe.set_read_timeout(5, 0);
    // The query string shows that a probe path still matches when a query follows it.
    httplib::Result result = probe.Get("/healthz?verbose=1");
    EXPECT_TRUE(result && result->status == 200 && result->body == "ok\n");
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    page.join();
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http.stop();
    loop.join();
    http.StopGate();
}

}  // namespace
}  // namespace qdts
