// Dashboard passwords: salted, slow hashes (PBKDF2-HMAC-SHA256, OpenSSL) kept
// as one line of text in the settings file:
//   pbkdf2-sha256$ITERATIONS$SALT$HASH   (salt and hash in base64)
#pragma once

#include <string>

namespace qdts {

// Iterations of a new hash: about a quarter of a second on a small server.
constexpr unsigned kPasswordIterations = 600000;

// A new hash of password with a random salt. False (with *error) when the
// random source or the hash fails.
bool HashPassword(const std::string& password, std::string* hash, std::string* error,
                  unsigned iterations = kPasswordIterations);

// Whether text has the form of a hash that VerifyPassword takes (and a
// sound iteration count).
bool IsPasswordHash(const std::string& text);

// Whether password matches hash, compared in constant time. A malformed
// hash matches nothing.
bool VerifyPassword(const std::string& password, const std::string& hash);

}  // namespace qdts
