// The dashboard's login, when the settings name users: a login page, the
// session cookie, logout, and the check in front of every other answer
// (a page without a session is sent to the login page, an /api/ request
// is answered 401). Without users every request is let through as before.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "qdts/auth.h"
#include "qdts/log.h"

namespace qdts {

class DashboardLogin {
  public:
    // secure: the dashboard is served over HTTPS (the cookie says Secure).
    DashboardLogin(std::vector<DashboardUser> users, bool secure, LogFunction log,
                   const AuthLimits& limits = AuthLimits{});

    bool enabled() const { return auth_.enabled(); }

    // Before routing: Handled (with the refusal) when the request needs a
    // session it lacks.
    httplib::Server::HandlerResponse Check(const httplib::Request& request,
                                           httplib::Response& response);
    // A page seen in a session shows its user and a logout button (called by
    // the page's handler: after routing the body may be compressed already).
    void AddLogout(const httplib::Request& request, httplib::Response& response);

    // GET /login, POST /login (user, password, next), POST /logout.
    void ServeLoginPage(const httplib::Request& request, httplib::Response& response);
    void ServeLogin(const httplib::Request& request, httplib::Response& response);
    void ServeLogout(const httplib::Request& request, httplib::Response& response);

  private:
    bool User(const httplib::Request& request, std::string* user);

    DashboardAuth auth_;
    const bool secure_;
    const AuthLimits limits_;
    LogFunction log_;
    RateLimitedLog refusals_;
};

// Whether a request's method may reach the dashboard (it is read-only but
// for logging in and out).
bool LoginMethodAllowed(const httplib::Request& request);

// The login page; message: why the last try failed (empty: none).
std::string LoginPage(const std::string& next, const std::string& message);

}  // namespace qdts
