/*
 * Keeps the dashboard behind a login. Check runs before the handlers and lets a request through
 * when login is off, when its path is public, or when its cookie names a live session. Any other
 * request gets a 401 JSON answer under /api/, or a 303 redirect to /login that carries the
 * original target. ServeLoginPage, ServeLogin and ServeLogout handle the form and the session
 * cookie, and AddLogout places a logout form in finished HTML pages. auth_ holds the sessions and
 * decides each login attempt, and refusals_ limits how many refused logins reach the log. Every
 * "next" target passes through SafeNext before it is used.
 */
#include "qdts/dashboard_login.h"

#include "qdts/clock.h"
#include "qdts/html.h"
#include "qdts/report.h"

namespace qdts {

namespace {

const char* const kHtml = "text/html; charset=utf-8";
// Longer "next" values are replaced by "/".
constexpr size_t kMaxNextBytes = 2048;
// Refused logins logged at most this many a minute (the rest counted).
constexpr int kRefusalsLogged = 10;
constexpr int64_t kRefusalWindowMs = 60 * 1000;

// Where to go after logging in: a path of this dashboard only, never
// another site ("//host", "/\host") nor a header break.
std::string SafeNext(const std::string& next) {
    // The target must be a path on this server: non-empty, starting with '/', and at most 2048
    // bytes.
    if (next.empty() || next.size() > kMaxNextBytes || next[0] != '/') return "/";
    // Browsers read "//host" and "/\host" as another host, so these go to "/".
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
    for (char c : next) {
        // Control characters, CR and LF among them, could split the Location header, so any of
        // them sends the user to "/".
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "/";
    }
    // Any target starting with "/login" goes to "/" instead, so logging in never leads back to the
    // login page.
    if (next.rfind("/login", 0) == 0) return "/";
    return next;
}

std::string FormValue(const httplib::Params& params, const char* name) {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// The paths reachable without a session: the login form, logout, and the style sheet the login
// page itself needs.
bool Public(const httplib::Request& request) {
    return request.path == "/login" || request.path == "/logout" ||
           request.path == "/static/dashboard.css";
}

// Rounds up to whole seconds (1001 ms gives "2"), so a wait that has time left never reads as 0 s.
std::string Seconds(int64_t ms) {
    return std::to_string((ms + 999) / 1000);
}

}  // namespace

// GET and HEAD are allowed on every path, POST only on /login and /logout, and any other method is
// refused.
bool LoginMethodAllowed(const httplib::Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return true;
    return request.method == "POST" && (request.path == "/login" || request.path == "/logout");
}

// The hidden next field goes through SafeNext once more, so the form can only carry a path on this
// dashboard.
std::string LoginPage(const std::string& next, const std::string& message) {
    Html page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Log in - QDTS</title>"
            "<link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head>"
            "<body><header><span class=\"brand\">QDTS</span></header><main>"
            "<form class=\"login\" action=\"/login\" method=\"post\"><h1>Log in</h1>"_html;
    if (!message.empty()) page << "<p class=\"error\">"_html << message << "</p>"_html;
    page << "<label>User <input name=\"user\" autocomplete=\"username\" required "
            "autofocus></label><label>Password <input name=\"password\" type=\"password\" "
            "autocomplete=\"current-password\" required></label>"
            "<input type=\"hidden\" name=\"next\" value=\""_html
         << SafeNext(next)
         << "\"><button>Log in</button></form></main>"
            "<footer>The test server's dashboard: for the line's staff.</footer>"
            "</body></html>\n"_html;
    return page.str();
}

// refusals_ writes through log_, so at most kRefusalsLogged refused-login lines reach the log in
// each minute.
DashboardLogin::DashboardLogin(std::vector<DashboardUser> users, bool secure, LogFunction log,
                               const AuthLimits& limits)
    : auth_(std::move(users), limits),
      secure_(secure),
      limits_(limits),
      log_(std::move(log)),
      refusals_(log_, kRefusalsLogged, kRefusalWindowMs) {}

// True, and fills user, when the Cookie header names a session that auth_ still holds.
bool DashboardLogin::User(const httplib::Request& request, std::string* user) {
    return auth_.SessionUser(SessionIdFromCookies(request.get_header_value("Cookie")), user);
}

// Unhandled lets the request go on to its handler. The redirect passes the full target, path and
// query, URL-encoded as next.
httplib::Server::HandlerResponse DashboardLogin::Check(const httplib::Request& request,
                                                       httplib::Response& response) {
    std::string user;
    if (!enabled() || Public(request) || User(request, &user)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    // API clients get a JSON 401 instead of a redirect to an HTML form.
    if (request.path.rfind("/api/", 0) == 0) {
        response.status = 401;
        response.set_content(JsonText({{"error", "log in first (POST /login)"}, {"status", 401}}),
                             "application/json; charset=utf-8");
    } else {
        response.status = 303;
        response.set_redirect("/login?next=" + UrlEncode(request.target), 303);
    }
    return httplib::Server::HandlerResponse::Handled;
}

// Only text/html answers to a logged-in user on a non-public path get the form. It is inserted
// before the first "</header>", and a page without one stays unchanged.
void DashboardLogin::AddLogout(const httplib::Request& request, httplib::Response& response) {
    std::string user;
    if (!enabled() || Public(request) ||
        response.get_header_value("Content-Type").rfind("text/html", 0) != 0 ||
        !User(request, &user)) {
        return;
    }
    const size_t end = response.body.find("</header>");
    if (end == std::string::npos) return;
    Html form;
    form << "<form class=\"logout\" action=\"/logout\" method=\"post\"><span>"_html << user
         << "</span><button>Log out</button></form>"_html;
    response.body.insert(end, form.str());
}

// When login is off or the user already has a session, the form is skipped and the browser goes
// straight to next.
void DashboardLogin::ServeLoginPage(const httplib::Request& request, httplib::Response& response) {
    const std::string next = request.has_param("next") ? request.get_param_value("next") : "/";
    std::string user;
    if (!enabled() || User(request, &user)) {
        response.set_redirect(SafeNext(next), 303);
        return;
    }
    response.set_content(LoginPage(next, ""), kHtml);
}

// The form fields are read from the POST body. next is made safe before the first redirect, so
// every outcome uses the checked target.
void DashboardLogin::ServeLogin(const httplib::Request& request, httplib::Response& response) {
    httplib::Params form;
    httplib::detail::parse_query_text(request.body, form);
    const std::string next = SafeNext(FormValue(form, "next"));
    if (!enabled()) {
        response.set_redirect(next, 303);
        return;
    }
    const std::string user = FormValue(form, "user");
    std::string sessionId;
    int64_t waitMs = 0;
    switch (
        auth_.Login(request.remote_addr, user, FormValue(form, "password"), &sessionId, &waitMs)) {
        // The cookie's lifetime is limits_.sessionMs. Only an admitted login is logged at info
        // level.
        case LoginResult::kAdmitted:
            response.set_header("Set-Cookie", SessionCookie(sessionId, secure_, limits_.sessionMs));
            response.set_redirect(next, 303);
            log_(LogLine(LogLevel::kInfo,
                         "dashboard: " + user + " logged in from " + request.remote_addr));
            return;
        // The refused attempt goes through refusals_ with the current time, so a run of wrong
        // passwords cannot flood the log.
        case LoginResult::kRefused:
            response.status = 401;
            response.set_content(
                LoginPage(next, "Wrong user or password. Try again in " + Seconds(waitMs) + " s."),
                kHtml);
            refusals_.Write(
                "login refused",
                LogLine(LogLevel::kWarn, "dashboard: login refused from " + request.remote_addr),
                NowMs());
            return;
        // The 429 answer carries Retry-After in seconds, rounded up like the text on the page.
        case LoginResult::kWait:
            response.status = 429;
            response.set_header("Retry-After", Seconds(waitMs));
            response.set_content(LoginPage(next, "Too soon after a failed login: try again in " +
                                                     Seconds(waitMs) + " s."),
                                 kHtml);
            return;
        // The 503 answer asks the client to retry after one second.
        case LoginResult::kBusy:
            response.status = 503;
            response.set_header("Retry-After", "1");
            response.set_content(LoginPage(next, "Busy: try again in a moment."), kHtml);
            return;
    }
}

// The cookie is cleared and the browser is sent to /login even when the request carried no live
// session.
void DashboardLogin::ServeLogout(const httplib::Request& request, httplib::Response& response) {
    auth_.Logout(SessionIdFromCookies(request.get_header_value("Cookie")));
    response.set_header("Set-Cookie", EndedSessionCookie(secure_));
    response.set_redirect("/login", 303);
}

}  // namespace qdts
