// Who may see the dashboard: the users of the settings file, their sessions
// (random ids kept in memory, only their hashes) and the delay after failed
// logins, kept per client address so that one address's guessing holds back
// only that address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qdts/config.h"

namespace qdts {

struct AuthLimits {
    int64_t sessionMs = 12 * 3600 * 1000LL;  // a login lasts this long
    size_t maxSessions = 1000;               // beyond: the oldest is ended
    int64_t firstDelayMs = 1000;             // after one failure; doubled per failure
    int64_t maxDelayMs = 60 * 1000;
    int64_t forgetMs = 15 * 60 * 1000LL;  // failures this old no longer count
    size_t maxAddresses = 10000;          // addresses with failures remembered
    int maxVerifying = 2;                 // password checks at once (each is slow)
};

enum class LoginResult {
    kAdmitted,
    kRefused,  // wrong user or password
    kWait,     // this address must wait (*waitMs) before it tries again
    kBusy,     // too many logins being checked at once
};

class DashboardAuth {
  public:
    using NowMs = std::function<int64_t()>;
    // No users: login is off and everyone is admitted.
    DashboardAuth(std::vector<DashboardUser> users, const AuthLimits& limits = AuthLimits{},
                  NowMs now = nullptr);

    bool enabled() const { return !users_.empty(); }

    // Checks a login from address. Admitted: *sessionId is the new session's id.
    LoginResult Login(const std::string& address, const std::string& user,
                      const std::string& password, std::string* sessionId, int64_t* waitMs);
    // The user of a live session, or false.
    bool SessionUser(const std::string& sessionId, std::string* user);
    void Logout(const std::string& sessionId);

  private:
    struct Session {
        std::string user;
        int64_t expiresMs = 0;
    };
    struct Failures {
        int count = 0;
        int64_t notBeforeMs = 0;
        int64_t lastMs = 0;
        bool checking = false;
    };
    int64_t Now() const;
    void Forget(int64_t now);  // under mutex_

    const std::vector<DashboardUser> users_;
    const AuthLimits limits_;
    const NowMs now_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;   // by the id's hash
    std::map<std::string, Failures> failures_;  // by address
    int verifying_ = 0;
};

// "NAME HASH" of a dashboard_user setting (HASH as made by HashPassword).
bool ParseDashboardUser(const std::string& text, DashboardUser* user, std::string* error);

// The session id in a Cookie header, or empty.
std::string SessionIdFromCookies(const std::string& cookieHeader);

// The Set-Cookie value of a session (secure: HTTPS only), and of its end.
std::string SessionCookie(const std::string& sessionId, bool secure, int64_t lifetimeMs);
std::string EndedSessionCookie(bool secure);

}  // namespace qdts
