/*
 * Manages dashboard logins: Login checks a password against the configured hashes, slows each
 * client address with doubling delays after failures, and on success issues a random session id.
 * Sessions are stored under the SHA-256 hex of that id with the user and an expiry; SessionUser
 * and Logout find or drop them by the same key, and the cookie helpers carry the id in an HTTP
 * cookie. One mutex guards the failure table, the session table and the count of checks in
 * progress, while the password check runs outside it. Both tables are bounded, first pruned by
 * Forget and then by evicting one entry.
 */
#include "qdts/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "qdts/password.h"

namespace qdts {

namespace {

constexpr const char* kCookieName = "qdts_session";
// 32 random bytes become 64 lowercase hex characters, the only length SessionUser takes.
constexpr size_t kSessionIdBytes = 32;
constexpr size_t kMaxUserBytes = 64;
// Checked against when the user is unknown, so that a wrong name takes as
// long as a wrong password.
constexpr const char* kUnknownUserHash =
    "pbkdf2-sha256$600000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Two lowercase hex digits per byte, high nibble first.
std::string Hex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Sessions are kept by this, so that the table holds no usable id and a
// look-up's timing says nothing about one.
std::string IdKey(const std::string& sessionId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest yields an empty key.
    if (EVP_Digest(sessionId.data(), sessionId.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    return Hex(digest, size);
}

bool ValidUserName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxUserBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '@';
           });
}

std::string CookieAttributes(bool secure) {
    return std::string("; Path=/; HttpOnly; SameSite=Strict") + (secure ? "; Secure" : "");
}

}  // namespace

DashboardAuth::DashboardAuth(std::vector<DashboardUser> users, const AuthLimits& limits, NowMs now)
    : users_(std::move(users)), limits_(limits), now_(std::move(now)) {}

int64_t DashboardAuth::Now() const {
    // An injected clock, when given, replaces the steady clock's milliseconds.
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DashboardAuth::Forget(int64_t now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        // An address still under check is kept however old its last failure is.
        const bool old = !it->second.checking && now - it->second.lastMs >= limits_.forgetMs;
        it = old ? failures_.erase(it) : std::next(it);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->second.expiresMs <= now ? sessions_.erase(it) : std::next(it);
    }
}

LoginResult DashboardAuth::Login(const std::string& address, const std::string& user,
                                 const std::string& password, std::string* sessionId,
                                 int64_t* waitMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = Now();
        auto found = failures_.find(address);
        if (found == failures_.end()) {
            // A new address first prunes stale entries when the table is full, then evicts one if
            // pruning freed nothing.
            if (failures_.size() >= limits_.maxAddresses) Forget(now);
            if (failures_.size() >= limits_.maxAddresses) {
                // Still full: the address whose last failure is oldest makes room.
                auto oldest = failures_.end();
                for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                    if (!it->second.checking &&
                        (oldest == failures_.end() || it->second.lastMs < oldest->second.lastMs)) {
                        oldest = it;
                    }
                }
                // When every address is under check none can be evicted, so the attempt is refused
                // as busy.
                if (oldest == failures_.end()) return LoginResult::kBusy;
                failures_.erase(oldest);
            }
            found = failures_.emplace(address, Failures{}).first;
            found->second.lastMs = now;
        }
        Failures& entry = found->second;
        // One check at a time per address: the others wait as after a failure.
        if (entry.checking || now < entry.notBeforeMs) {
            *waitMs = entry.checking ? limits_.firstDelayMs : entry.notBeforeMs - now;
            return LoginResult::kWait;
        }
        if (verifying_ >= limits_.maxVerifying) {
            // A busy refusal removes an entry that has no failures, so such attempts leave no row
            // behind.
            if (entry.count == 0) failures_.erase(found);
            return LoginResult::kBusy;
        }
        entry.checking = true;
        ++verifying_;
    }

    const DashboardUser* match = nullptr;
    for (const DashboardUser& known : users_) {
        // The loop does not stop at a match, so every user is compared; with duplicate names the
        // last one wins.
        if (known.name == user) match = &known;
    }
    // An unknown user is still checked against kUnknownUserHash, and the "&& match" keeps that
    // check from ever admitting.
    const bool right =
        VerifyPassword(password, match ? match->passwordHash : kUnknownUserHash) && match;
    std::string id;
    if (right) {
        unsigned char bytes[kSessionIdBytes];
        // If the random source fails, id stays empty and the login is counted as a failure below.
        if (RAND_bytes(bytes, sizeof bytes) == 1) id = Hex(bytes, sizeof bytes);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    --verifying_;
    const int64_t now = Now();
    // The lock was released during the check, so the entry is found again.
    Failures& entry = failures_[address];
    entry.checking = false;
    if (!right || id.empty()) {
        ++entry.count;
        entry.lastMs = now;
        int64_t delay = limits_.firstDelayMs;
        // Doubles once per failure after the first: with firstDelayMs 1000 and maxDelayMs 8000, a
        // third failure waits 4000 and a fifth or later 8000.
        for (int i = 1; i < entry.count && delay < limits_.maxDelayMs; ++i) delay *= 2;
        delay = std::min(delay, limits_.maxDelayMs);
        entry.notBeforeMs = now + delay;
        *waitMs = delay;
        return LoginResult::kRefused;
    }
    // Success clears the address's failure history.
    failures_.erase(address);
    if (sessions_.size() >= limits_.maxSessions) Forget(now);
    if (sessions_.size() >= limits_.maxSessions) {
        // The session closest to expiry makes room.
        auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.expiresMs < b.second.expiresMs; });
        sessions_.erase(oldest);
    }
    // Only the hash of the id is stored; the name comes from match, which a right check guarantees
    // is set.
    sessions_[IdKey(id)] = Session{match->name, now + limits_.sessionMs};
    *sessionId = id;
    return LoginResult::kAdmitted;
}

bool DashboardAuth::SessionUser(const std::string& sessionId, std::string* user) {
    // Any id not exactly 64 characters is rejected before hashing.
    if (sessionId.size() != 2 * kSessionIdBytes) return false;
    const std::string key = IdKey(sessionId);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    // An expired session is removed when it is looked up.
    if (found->second.expiresMs <= Now()) {
        sessions_.erase(found);
        return false;
    }
    *user = found->second.user;
    return true;
}

void DashboardAuth::Logout(const std::string& sessionId) {
    // Unknown or malformed ids simply erase nothing.
    const std::string key = IdKey(sessionId);
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(key);
}

bool ParseDashboardUser(const std::string& text, DashboardUser* user, std::string* error) {
    const size_t space = text.find_first_of(" \t");
    // The name runs to the first space or tab; the hash is everything after the run of blanks, so
    // a line with no blank has an empty hash.
    const std::string name = text.substr(0, space);
    const size_t hashAt = space == std::string::npos ? space : text.find_first_not_of(" \t", space);
    const std::string hash = hashAt == std::string::npos ? "" : text.substr(hashAt);
    if (!ValidUserName(name)) {
        *error =
            "dashboard_user: expected NAME HASH, NAME of 1 to 64 letters, digits, '-', '_', '.', "
            "'@'";
        return false;
    }
    if (!IsPasswordHash(hash)) {
        *error = "dashboard_user: " + name +
                 ": expected a password hash as qdts-admin hash-password makes it";
        return false;
    }
    user->name = name;
    user->passwordHash = hash;
    return true;
}

std::string SessionIdFromCookies(const std::string& cookieHeader) {
    const std::string wanted = std::string(kCookieName) + "=";
    size_t at = 0;
    while (at < cookieHeader.size()) {
        // Leading spaces and semicolons of each pair are skipped; the "=" in wanted keeps a longer
        // name such as "qdts_sessionx" from matching.
        const size_t start = cookieHeader.find_first_not_of(" ;", at);
        if (start == std::string::npos) break;
        size_t end = cookieHeader.find(';', start);
        if (end == std::string::npos) end = cookieHeader.size();
        if (cookieHeader.compare(start, wanted.size(), wanted) == 0) {
            std::string value =
                cookieHeader.substr(start + wanted.size(), end - start - wanted.size());
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return value;
        }
        at = end;
    }
    return std::string();
}

std::string SessionCookie(const std::string& sessionId, bool secure, int64_t lifetimeMs) {
    // Max-Age is whole seconds, truncated: 1500 ms gives 1.
    return std::string(kCookieName) + "=" + sessionId + CookieAttributes(secure) +
           "; Max-Age=" + std::to_string(lifetimeMs / 1000);
}

std::string EndedSessionCookie(bool secure) {
    // An empty value with Max-Age=0 asks the browser to drop the cookie.
    return std::string(kCookieName) + "=" + CookieAttributes(secure) + "; Max-Age=0";
}

}  // namespace qdts
