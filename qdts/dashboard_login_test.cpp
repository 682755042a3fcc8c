// The dashboard's login and HTTPS: password hashes, sessions and the delay
// after failed logins, every page and API answer refused without a session,
// the cookie's flags, HTTPS with a certificate made here, and qdts-admin's
// hash-password.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qdts/auth.h"
#include "qdts/config.h"
#include "qdts/dashboard.h"
#include "qdts/password.h"
#include "qdts/report.h"
#include "qdts/test_backends.h"
#include "qdts/test_client.h"

namespace qdts {
namespace {

// The least the hash takes, to keep the tests quick.
constexpr unsigned kQuickIterations = 100000;

// Records a failed hash as a test failure and returns the still-empty string, so later checks
// against it fail rather than crash.
std::string QuickHash(const std::string& password) {
    std::string hash;
    std::string error;
    EXPECT_TRUE(HashPassword(password, &hash, &error, kQuickIterations)) << error;
    return hash;
}

// Hashing the same password twice must give two different strings, so a hash cannot be matched by
// hashing guesses once and comparing the text.
TEST(PasswordHash, RightPasswordOnlyAndEverySaltNew) {
    const std::string hash = QuickHash("correct horse");
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_TRUE(VerifyPassword("correct horse", hash));
    // Near misses: empty, one character short, one trailing space, and a changed case; each must
    // be rejected.
    for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse"}) {
        EXPECT_FALSE(VerifyPassword(wrong, hash)) << wrong;
    }
    EXPECT_NE(hash, QuickHash("correct horse"));
    std::string error;
    std::string weak;
    // An iteration count of 1000 is below what HashPassword accepts, so it refuses to make the
    // hash.
    EXPECT_FALSE(HashPassword("x", &weak, &error, 1000));
}

TEST(PasswordHash, MalformedHashesMatchNothing) {
    const std::string good = QuickHash("pw");
    // hashAt is the last '$', after which the encoded hash begins; several bad strings below cut,
    // pad or replace the text around it.
    const size_t hashAt = good.rfind('$');
    const std::string bad[] = {
        "",
        "pw",
        "pbkdf2-sha1" + good.substr(good.find('$')),
        "pbkdf2-sha256$1000" + good.substr(good.find('$', 14)),  // too few iterations
        "pbkdf2-sha256$-100000" + good.substr(good.find('$', 14)),
        good.substr(0, hashAt + 10),                        // hash cut short
        good.substr(0, hashAt + 1) + std::string(44, '!'),  // not base64
        good + "AAAA",                                      // hash too long
        good.substr(0, hashAt),                             // no hash
    };
    // Each string must fail the format check and must also fail verification, even against the
    // right password.
    for (const std::string& text : bad) {
        EXPECT_FALSE(IsPasswordHash(text)) << text;
        EXPECT_FALSE(VerifyPassword("pw", text)) << text;
    }
}

TEST(DashboardUserSetting, ParsedCheckedAndReplacedPerSource) {
    const std::string hash = QuickHash("pw");
    ServerConfig config = DefaultConfig();
    EXPECT_TRUE(config.dashboardUsers.empty());
    std::string error;
    // Bob's line separates name and hash with a tab, so a tab must count as a separator like a
    // space.
    ASSERT_TRUE(ApplyConfigText("dashboard_user = alice " + hash + "\ndashboard_user = bob\t" +
                                    hash +
                                    "\ndashboard_certificate = /etc/c.pem\n"
                                    "dashboard_key = /etc/k.pem\n",
                                &config, &error))
        << error;
    ASSERT_EQ(2u, config.dashboardUsers.size());
    EXPECT_EQ("alice", config.dashboardUsers[0].name);
    EXPECT_EQ(hash, config.dashboardUsers[1].passwordHash);
    EXPECT_EQ("/etc/c.pem", config.dashboardCertificate);
    EXPECT_EQ("/etc/k.pem", config.dashboardKey);
    // A new source's first user replaces the file's.
    ConfigSource options;
    ASSERT_TRUE(ApplySetting("dashboard_user", "carol " + hash, &config, &options, &error));
    ASSERT_EQ(1u, config.dashboardUsers.size());
    EXPECT_EQ("carol", config.dashboardUsers[0].name);

    // In order: no hash, no name, a name with a space, a name with markup, a plain password in
    // place of a hash, and the same name twice.
    const std::string bad[] = {
        "dashboard_user = alice",
        "dashboard_user = " + hash,
        "dashboard_user = al ice " + hash,
        "dashboard_user = <b> " + hash,
        "dashboard_user = alice plaintext-password",
        "dashboard_user = alice " + hash + "\ndashboard_user = alice " + hash,
    };
    for (const std::string& text : bad) {
        // A fresh config for each case, so one rejected line cannot affect the next.
        ServerConfig untouched = DefaultConfig();
        EXPECT_FALSE(ApplyConfigText(text + "\n", &untouched, &error)) << text;
        // The error must name the setting, so the operator can find the bad line.
        EXPECT_NE(std::string::npos, error.find("dashboard_user")) << error;
    }
}

// A DashboardAuth on a clock the test moves.
struct AuthFixture {
    // The clock that DashboardAuth reads; tests move time by adding to this field.
    int64_t now = 1000000;
    AuthLimits limits;
    std::unique_ptr<DashboardAuth> auth;
    explicit AuthFixture(const std::string& hash) {
        // The clock lambda captures this, so the fixture must stay where it was built: a copy or
        // move would leave the lambda reading the old object's now.
        auth.reset(new DashboardAuth({{"alice", hash}}, limits, [this] { return now; }));
    }
    // Logs in as alice only; the wait and session id are written back only when the caller asks
    // for them.
    LoginResult Login(const std::string& address, const std::string& password,
                      int64_t* waitMs = nullptr, std::string* id = nullptr) {
        std::string session;
        int64_t wait = 0;
        const LoginResult result = auth->Login(address, "alice", password, &session, &wait);
        if (waitMs) *waitMs = wait;
        if (id) *id = session;
        return result;
    }
};

TEST(DashboardAuth, FailuresDelayOnlyTheirAddressAndTheDelayGrows) {
    AuthFixture f(QuickHash("pw"));
    int64_t wait = 0;
    EXPECT_EQ(LoginResult::kRefused, f.Login("10.0.0.9", "guess1", &wait));
    // The first failure from an address sets the shortest delay, firstDelayMs.
    EXPECT_EQ(f.limits.firstDelayMs, wait);
    // Within the delay even the right password is not checked.
    EXPECT_EQ(LoginResult::kWait, f.Login("10.0.0.9", "pw", &wait));
    EXPECT_EQ(f.limits.firstDelayMs, wait);
    // Another address is not held back.
    EXPECT_EQ(LoginResult::kAdmitted, f.Login("10.0.0.1", "pw"));
    // Each failure doubles the delay, up to its most.
    int64_t previous = f.limits.firstDelayMs;
    // Each pass moves the clock past the current wait, so the attempt is checked rather than
    // answered kWait. The delay then doubles: d, 2d, 4d and so on, until it reaches maxDelayMs and
    // stays there.
    for (int i = 0; i < 10; ++i) {
        f.now += wait;
        ASSERT_EQ(LoginResult::kRefused, f.Login("10.0.0.9", "guess", &wait));
        EXPECT_EQ(std::min(previous * 2, f.limits.maxDelayMs), wait) << i;
        previous = wait;
    }
    EXPECT_EQ(f.limits.maxDelayMs, wait);
    // One millisecond before the delay ends, the answer is still kWait, with 1 ms left.
    f.now += wait - 1;
    EXPECT_EQ(LoginResult::kWait, f.Login("10.0.0.9", "pw", &wait));
    EXPECT_EQ(1, wait);
    // After the delay the right password is taken, and the count starts again.
    f.now += 1;
    EXPECT_EQ(LoginResult::kAdmitted, f.Login("10.0.0.9", "pw"));
    // A successful login resets the address's count, so the next failure brings back the shortest
    // delay.
    EXPECT_EQ(LoginResult::kRefused, f.Login("10.0.0.9", "guess", &wait));
    EXPECT_EQ(f.limits.firstDelayMs, wait);
    // An unknown user is refused like a wrong password.
    f.now += wait;
    std::string id;
    EXPECT_EQ(LoginResult::kRefused, f.auth->Login("10.0.0.7", "mallory", "pw", &id, &wait));
    // A refused login leaves the session id empty.
    EXPECT_TRUE(id.empty());
}

TEST(DashboardAuth, SessionsAreRandomEndAtLogoutAndExpire) {
    AuthFixture f(QuickHash("pw"));
    std::string first;
    std::string second;
    ASSERT_EQ(LoginResult::kAdmitted, f.Login("10.0.0.1", "pw", nullptr, &first));
    ASSERT_EQ(LoginResult::kAdmitted, f.Login("10.0.0.1", "pw", nullptr, &second));
    // A session id is 64 lowercase hexadecimal characters.
    EXPECT_EQ(64u, first.size());
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef"));
    EXPECT_NE(first, second);
    std::string user;
    EXPECT_TRUE(f.auth->SessionUser(first, &user));
    EXPECT_EQ("alice", user);
    // Empty, all zeros, the real id minus its first character, and the real id plus one extra:
    // none may match.
    for (const std::string& forged :
         {std::string(), std::string(64, '0'), first.substr(1), first + "0"}) {
        EXPECT_FALSE(f.auth->SessionUser(forged, &user)) << forged;
    }
    // Logging out ends only that session; the second login's session stays valid.
    f.auth->Logout(first);
    EXPECT_FALSE(f.auth->SessionUser(first, &user));
    EXPECT_TRUE(f.auth->SessionUser(second, &user));
    // The clock has not moved since login, so adding exactly sessionMs reaches the expiry, and the
    // session no longer counts.
    f.now += f.limits.sessionMs;
    EXPECT_FALSE(f.auth->SessionUser(second, &user));
}

TEST(DashboardAuth, CookieHeaderAndAttributes) {
    EXPECT_EQ("abc", SessionIdFromCookies("qdts_session=abc"));
    // Other cookies are skipped and the spaces around the value are trimmed.
    EXPECT_EQ("abc", SessionIdFromCookies("theme=dark; qdts_session=abc ; x=1"));
    // The cookie name must match exactly, not as a suffix of a longer name.
    EXPECT_EQ("", SessionIdFromCookies("my_qdts_session=abc"));
    EXPECT_EQ("", SessionIdFromCookies(""));
    // The lifetime is given in milliseconds and sent in seconds: 3600 * 1000 ms becomes
    // Max-Age=3600.
    const std::string plain = SessionCookie("abc", false, 3600 * 1000);
    EXPECT_EQ("qdts_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600", plain);
    EXPECT_NE(std::string::npos, SessionCookie("abc", true, 1000).find("; Secure"));
    EXPECT_NE(std::string::npos, EndedSessionCookie(true).find("Max-Age=0"));
}

// Runs a shell command; its standard output and exit status.
std::string RunShell(const std::string& command, int* status) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    // If popen fails, *status is left alone, so callers set it to -1 first.
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// A self-signed certificate for 127.0.0.1 and its key, in dir.
bool MakeCertificate(const std::string& dir) {
    int status = -1;
    RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null",
        &status);
    return status == 0;
}

// A dashboard with the user alice (password "s3cret") on an empty database,
// over HTTP or HTTPS.
class DashboardLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped when no SQLite database can be made.
        QDTS_CREATE_OR_SKIP(database, Backend::kSqlite);
        std::string error;
        std::unique_ptr<Store> store = Store::Open(database.target(), &error);
        ASSERT_TRUE(store && store->Migrate(&error)) << error;
        // Unit 100's run, on the day the paths ask for.
        int64_t day = 0;
        ASSERT_TRUE(ParseUtc("2026-12-01", &day));
        // The run is saved one hour into 2026-12-01, so the date ranges in kPages and kApi include
        // it.
        ASSERT_TRUE(store->SaveUpload(StationInfo{"10.0.0.1", "QDTestK5", "0.65", 5890},
                                      Upload{"qtest", 100, {"A : Passed : ok"}}, "qtest {...}",
                                      day + 3600 * 1000, {}, &error))
            << error;
        // The users are set here rather than in Start, so a test can change them before calling
        // Start.
        users = {{"alice", QuickHash("s3cret")}};
    }
    void Start(bool tls) {
        // Every dashboard log line is appended to log, which the tests search.
        dashboard.reset(new Dashboard(database.target(),
                                      [this](const std::string& line) { log += line + "\n"; }));
        std::string error;
        if (tls) {
            // The certificate is made and TLS turned on before Listen, so the port serves HTTPS
            // from its first connection.
            ASSERT_TRUE(MakeCertificate(database.dir()));
            ASSERT_TRUE(dashboard->EnableTls(database.dir() + "/cert.pem",
                                             database.dir() + "/key.pem", &error))
                << error;
        }
        // Users are given before the server starts listening, so no request is served without the
        // login check.
        dashboard->SetUsers(users);
        if (withProbe) {
            dashboard->ServeProbe("/healthz", [] {
                return PlainAnswer{200, "text/plain", "ok\n"};
            });
        }
        // Port 0 lets the system choose a free port; port() then reads the chosen one.
        ASSERT_TRUE(dashboard->Listen("127.0.0.1", 0, &error)) << error;
        dashboard->Start();
        if (tls) {
            // The client trusts only the certificate just made and verifies the server against it.
            // It is kept through its ClientImpl base, so the tests use one pointer for both HTTP
            // and HTTPS.
            auto* secure = new httplib::SSLClient("127.0.0.1", dashboard->port());
            secure->set_ca_cert_path((database.dir() + "/cert.pem").c_str());
            secure->enable_server_certificate_verification(true);
            client.reset(secure);
        } else {
            client.reset(new httplib::ClientImpl("127.0.0.1", dashboard->port()));
        }
        client->set_read_timeout(10);
    }
    void TearDown() override {
        if (dashboard) dashboard->Stop();
    }
    // The password and next are percent-encoded, so characters such as '&', spaces or CR LF reach
    // the server as part of the field.
    httplib::Result LogIn(const std::string& password, const std::string& next = "/") {
        return client->Post(
            "/login", {},
            "user=alice&password=" + PercentEncoded(password) + "&next=" + PercentEncoded(next),
            "application/x-www-form-urlencoded");
    }
    // The session cookie's "name=value" of an answer's Set-Cookie.
    static std::string CookieOf(const httplib::Result& result) {
        const std::string set = result->get_header_value("Set-Cookie");
        // Keeps only the text before the first ';', dropping the attributes; if there is no
        // Set-Cookie, the result is empty.
        return set.substr(0, set.find(';'));
    }

    TestDatabase database;
    std::vector<DashboardUser> users;
    bool withProbe = false;
    std::string log;
    std::unique_ptr<Dashboard> dashboard;
    std::unique_ptr<httplib::ClientImpl> client;
};

// The dated page covers the day of the saved run, so it would show a table if access were granted.
const char* const kPages[] = {"/", "/?from=2026-12-01&to=2026-12-02", "/unit/100", "/search"};
const char* const kApi[] = {"/api/overview", "/api/unit/100",
                            "/api/runs?from=2026-12-01&to=2026-12-02", "/api/blocks",
                            "/api/stations"};

TEST_F(DashboardLoginTest, NothingButTheLoginPageWithoutASession) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // No cookie, an empty session value, and an id the server never issued.
    for (const char* cookie : {"", "qdts_session=", "qdts_session=0123456789abcdef"}) {
        httplib::Headers headers;
        // An empty entry means sending no Cookie header at all.
        if (*cookie != '\0') headers.emplace("Cookie", cookie);
        for (const char* path : kPages) {
            // HEAD must be refused like GET.
            for (bool head : {false, true}) {
                httplib::Result r = head ? client->Head(path, headers) : client->Get(path, headers);
                ASSERT_TRUE(r) << path;
                EXPECT_EQ(303, r->status) << path;
                // The client decodes the header; the server sends the path percent-encoded.
                EXPECT_EQ("/login?next=" + std::string(path), r->get_header_value("Location"))
                    << path;
                // No table from the data may appear in the refusal's body.
                EXPECT_EQ(std::string::npos, r->body.find("<table")) << path;
            }
        }
        for (const char* path : kApi) {
            httplib::Result r = client->Get(path, headers);
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(401, r->status) << path;
            // The JSON body repeats the status, so API clients see 401 in the body as well.
            EXPECT_EQ(401, nlohmann::json::parse(r->body).value("status", 0)) << path;
        }
    }
    // The percent-decoded next must be put into the form's hidden field.
    httplib::Result page = client->Get("/login?next=%2Fsearch");
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status);
    EXPECT_NE(std::string::npos, page->body.find("<form class=\"login\" action=\"/login\""));
    EXPECT_NE(std::string::npos, page->body.find("name=\"next\" value=\"/search\""));
    // The stylesheet is served without a session, so the login page can be styled.
    httplib::Result css = client->Get("/static/dashboard.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(200, css->status);
    // Still nothing but logging in may write.
    httplib::Result put = client->Post("/api/overview", "", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(405, put->status);
}

// Monitors do not log in: the probe paths answer without a session, over
// HTTP and HTTPS (where the gate finds the path in the decrypted request),
// while a page beside them still asks for the login.
TEST_F(DashboardLoginTest, ProbesAnswerWithoutASession) {
    // Each pass starts its own dashboard and stops and drops it at the end, so the next Start
    // begins clean.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Set before Start, which reads it.
        withProbe = true;
        ASSERT_NO_FATAL_FAILURE(Start(tls));
        httplib::Result probe = client->Get("/healthz");
        ASSERT_TRUE(probe);
        EXPECT_EQ(200, probe->status);
        EXPECT_EQ("ok\n", probe->body);
        httplib::Result page = client->Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(303, page->status);
        dashboard->Stop();
        dashboard.reset();
    }
}

TEST_F(DashboardLoginTest, RightPasswordAdmitsWrongOneIsRefusedThenDelayed) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // A next with a query string must be kept whole in the redirect.
    httplib::Result in = LogIn("s3cret", "/search?serial=100");
    ASSERT_TRUE(in);
    EXPECT_EQ(303, in->status);
    EXPECT_EQ("/search?serial=100", in->get_header_value("Location"));
    const std::string set = in->get_header_value("Set-Cookie");
    for (const char* flag : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age="}) {
        EXPECT_NE(std::string::npos, set.find(flag)) << set;
    }
    // Over plain HTTP the cookie must not be marked Secure.
    EXPECT_EQ(std::string::npos, set.find("Secure")) << "plain HTTP: " << set;
    const httplib::Headers session = {{"Cookie", CookieOf(in)}};
    for (const char* path : kPages) {
        httplib::Result r = client->Get(path, session);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(200, r->status) << path;
    }
    for (const char* path : kApi) {
        httplib::Result r = client->Get(path, session);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(200, r->status) << path << ": " << r->body;
    }
    // Also when the answer is compressed, as for a browser.
    httplib::Headers compressed = session;
    // Compression happens after routing, so the logout form must already be in the body by then;
    // this checks it survives a compressed answer.
    compressed.emplace("Accept-Encoding", "gzip, deflate, br");
    httplib::Result overview = client->Get("/", compressed);
    ASSERT_TRUE(overview);
    EXPECT_NE(std::string::npos,
              overview->body.find("<form class=\"logout\" action=\"/logout\" method=\"post\">"
                                  "<span>alice</span>"));

    // Wrong password: refused without a cookie; at once again, held back.
    httplib::Result wrong = LogIn("s3cret!");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(401, wrong->status);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    EXPECT_NE(std::string::npos, wrong->body.find("Wrong user or password"));
    // Right away, even the right password is answered 429, with the wait given in seconds in
    // Retry-After.
    httplib::Result again = LogIn("s3cret");
    ASSERT_TRUE(again);
    EXPECT_EQ(429, again->status);
    EXPECT_EQ("1", again->get_header_value("Retry-After"));
    EXPECT_FALSE(again->has_header("Set-Cookie"));
    // Each refusal is logged with the client's address.
    EXPECT_NE(std::string::npos, log.find("login refused from 127.0.0.1")) << log;

    // Logout ends the session on the server, not only in the browser.
    httplib::Result out = client->Post("/logout", session, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(out);
    EXPECT_EQ(303, out->status);
    EXPECT_NE(std::string::npos, out->get_header_value("Set-Cookie").find("Max-Age=0"));
    // The old cookie, sent again after logout, is no longer accepted.
    httplib::Result after = client->Get("/api/stations", session);
    ASSERT_TRUE(after);
    EXPECT_EQ(401, after->status);
}

TEST_F(DashboardLoginTest, AfterLoginOnlyPathsOfThisDashboard) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // A protocol-relative path, a backslash path, an absolute URL, the login page itself, and a
    // next with CR LF in it: each must fall back to "/".
    for (const char* next : {"//evil.example/", "/\\evil.example", "https://evil.example/",
                             "/login", "/x\r\nSet-Cookie: a=b"}) {
        httplib::Result r = LogIn("s3cret", next);
        ASSERT_TRUE(r) << next;
        EXPECT_EQ(303, r->status) << next;
        EXPECT_EQ("/", r->get_header_value("Location")) << next;
    }
}

TEST_F(DashboardLoginTest, WithoutUsersNoLogin) {
    users.clear();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // Without users, the API answers every request with no cookie at all.
    for (const char* path : kApi) {
        httplib::Result r = client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(200, r->status) << path;
    }
    // With no users, the login page just sends the browser to "/".
    httplib::Result login = client->Get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(303, login->status);
    EXPECT_EQ("/", login->get_header_value("Location"));
}

TEST_F(DashboardLoginTest, HttpsWithSecureCookieAndNoPlainHttp) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    httplib::Result refused = client->Get("/api/overview");
    // If the TLS connection fails, the client's error code is shown as a number.
    ASSERT_TRUE(refused) << "TLS: " << static_cast<int>(refused.error());
    EXPECT_EQ(401, refused->status);
    httplib::Result in = LogIn("s3cret");
    ASSERT_TRUE(in);
    EXPECT_EQ(303, in->status);
    EXPECT_NE(std::string::npos, in->get_header_value("Set-Cookie").find("; Secure"));
    httplib::Result runs =
        client->Get("/api/runs?from=2026-12-01&to=2026-12-02", {{"Cookie", CookieOf(in)}});
    ASSERT_TRUE(runs);
    EXPECT_EQ(200, runs->status);
    // The runs answer is a JSON array, so its first character is '['.
    EXPECT_EQ('[', runs->body.at(0));

    // Plain HTTP on the HTTPS port gets no answer.
    httplib::Client plain("127.0.0.1", dashboard->port());
    plain.set_read_timeout(5);
    httplib::Result clear = plain.Get("/static/dashboard.css");
    // The only requirement is no successful answer; it may time out, fail, or get an error.
    EXPECT_FALSE(clear && clear->status == 200);

    // A client that never makes its handshake holds no worker: the others
    // are served meanwhile.
    std::vector<int> idle;
    // Eight TCP connections that never send a TLS handshake stay open while the stylesheet is
    // fetched. They are closed only after the fetch.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dashboard->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
        idle.push_back(fd);
    }
    httplib::Result css = client->Get("/static/dashboard.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(200, css->status);
    for (int fd : idle) close(fd);
}

TEST_F(DashboardLoginTest, UnusableCertificateIsRefused) {
    Dashboard dashboard(database.target(), [](const std::string&) {});
    std::string error;
    // Missing files are refused, and the error names the file.
    EXPECT_FALSE(
        dashboard.EnableTls(database.dir() + "/none.pem", database.dir() + "/none.pem", &error));
    EXPECT_NE(std::string::npos, error.find("none.pem")) << error;
    ASSERT_TRUE(MakeCertificate(database.dir()));
    // A key that is not the certificate's.
    const std::string other = database.dir() + "/other";
    ASSERT_EQ(0, system(("mkdir -p '" + other + "'").c_str()));
    ASSERT_TRUE(MakeCertificate(other));
    EXPECT_FALSE(dashboard.EnableTls(database.dir() + "/cert.pem", other + "/key.pem", &error));
}

TEST(DashboardLoginPrograms, HashPasswordLineIsTakenByTheServer) {
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, Backend::kSqlite);
    int status = -1;
    // The path of the admin program, given to the build.
    const std::string admin = QDTS_ADMIN_PROGRAM;
    const std::string line =
        RunShell("printf 'pa ss\\n' | '" + admin + "' hash-password alice 2>/dev/null", &status);
    ASSERT_EQ(0, status) << line;
    // rfind with position 0 returns 0 only when the line starts with the prefix.
    ASSERT_EQ(0u, line.rfind("dashboard_user = alice pbkdf2-sha256$", 0)) << line;
    ServerConfig config = DefaultConfig();
    std::string error;
    // The printed line must be a valid settings line as it stands.
    ASSERT_TRUE(ApplyConfigText(line, &config, &error)) << error;
    ASSERT_EQ(1u, config.dashboardUsers.size());
    EXPECT_TRUE(VerifyPassword("pa ss", config.dashboardUsers[0].passwordHash));
    // Empty input and an empty line must both fail.
    for (const char* bad : {"printf ''", "printf '\\n'"}) {
        RunShell(std::string(bad) + " | '" + admin + "' hash-password alice 2>/dev/null", &status);
        EXPECT_NE(0, status) << bad;
    }
    // A user name containing spaces is refused.
    RunShell("printf 'pw\\n' | '" + admin + "' hash-password 'not a name' 2>/dev/null", &status);
    EXPECT_NE(0, status);

    // The server with that user and HTTPS; a certificate without its key is
    // a settings error.
    ASSERT_TRUE(MakeCertificate(database.dir()));
    // The settings file in the data directory is the only source of the user; the login below
    // succeeds without any user on the command line.
    std::ofstream(database.dir() + "/qdts.conf") << line;
    const std::string log = database.dir() + "/server.log";
    {
        // Scoped, so the failed process object is gone before the real server starts.
        ServerProcess lone;
        EXPECT_FALSE(lone.Start({"--data", database.dir(), "--listen", "127.0.0.1:0",
                                 "--dashboard-certificate", database.dir() + "/cert.pem"},
                                log));
    }
    uint16_t port = 0;
    {
        // A free port for the dashboard (the probe lets it go when it ends).
        Dashboard probe(database.target(), [](const std::string&) {});
        ASSERT_TRUE(probe.Listen("127.0.0.1", 0, &error)) << error;
        port = probe.port();
    }
    ServerProcess server;
    ASSERT_TRUE(
        server.Start({"--data", database.dir(), "--listen", "127.0.0.1:0", "--dashboard",
                      "127.0.0.1:" + std::to_string(port), "--dashboard-certificate",
                      database.dir() + "/cert.pem", "--dashboard-key", database.dir() + "/key.pem"},
                     log));
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path((database.dir() + "/cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    // In form encoding '+' is a space, so the password sent is "pa ss".
    httplib::Result in = client.Post("/login", "user=alice&password=pa+ss&next=%2Fapi%2Fstations",
                                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(in);
    EXPECT_EQ(303, in->status);
    EXPECT_EQ("/api/stations", in->get_header_value("Location"));
    // The server must end when sent SIGTERM, with Kill returning 0.
    EXPECT_EQ(0, server.Kill(SIGTERM));
}

}  // namespace
}  // namespace qdts
