/*
 * Hashes and checks passwords with PBKDF2 over HMAC-SHA256 and stores the result as one text: the
 * scheme name, the iteration count, the base64 salt and the base64 hash, joined by dollar signs.
 * HashPassword draws a fresh 16-byte salt and builds that text. VerifyPassword and IsPasswordHash
 * both go through Parse, which rejects any text whose scheme, count range or base64 lengths
 * differ; VerifyPassword then derives again with the stored salt and count and compares.
 */
#include "qdts/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace qdts {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Below this a hash is too quick to guess against; above it, one login
// would hold a worker for minutes.
constexpr unsigned long kMinIterations = 100000;
constexpr unsigned long kMaxIterations = 100000000;

std::string Base64(const unsigned char* bytes, size_t size) {
    // Base64 takes 4 characters per 3 bytes, rounded up, plus room for the NUL that
    // EVP_EncodeBlock writes; 16 bytes give 24 characters and 32 give 44.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, static_cast<int>(size));
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

// Exactly `size` bytes from base64 text, or false.
bool FromBase64(const std::string& text, size_t size, std::vector<unsigned char>* bytes) {
    // Only the exact encoded length is accepted: 24 characters for the salt and 44 for the hash.
    if (text.size() != 4 * ((size + 2) / 3)) return false;
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // The decoder counts the padding's zero bytes too.
    const size_t padding = size % 3 == 0 ? 0 : 3 - size % 3;
    // For the 16-byte salt the decoder reports 18 bytes and for the 32-byte hash 33; any other
    // count means the text did not hold that many bytes.
    if (n < 0 || static_cast<size_t>(n) != size + padding) return false;
    out.resize(size);
    *bytes = std::move(out);
    return true;
}

bool Derive(const std::string& password, const unsigned char* salt, size_t saltSize,
            unsigned long iterations, unsigned char* out) {
    // The int casts hold because both callers keep iterations at or below 100000000; any result
    // other than 1 counts as a failure.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltSize), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(kHashBytes), out) == 1;
}

struct Parsed {
    unsigned long iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

bool Parse(const std::string& text, Parsed* parsed) {
    const std::string prefix = std::string(kScheme) + "$";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t second = text.find('$', prefix.size());
    if (second == std::string::npos) return false;
    const size_t third = text.find('$', second + 1);
    if (third == std::string::npos) return false;
    const std::string count = text.substr(prefix.size(), second - prefix.size());
    // Allowing at most nine digits keeps strtoul in range, and the largest allowed count,
    // 100000000, has exactly nine.
    if (count.empty() || count.size() > 9 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    parsed->iterations = std::strtoul(count.c_str(), nullptr, 10);
    // Fails unless the count lies within the bounds HashPassword enforces and both base64 fields
    // decode to their exact sizes.
    return parsed->iterations >= kMinIterations && parsed->iterations <= kMaxIterations &&
           FromBase64(text.substr(second + 1, third - second - 1), kSaltBytes, &parsed->salt) &&
           FromBase64(text.substr(third + 1), kHashBytes, &parsed->hash);
}

}  // namespace

bool HashPassword(const std::string& password, std::string* hash, std::string* error,
                  unsigned iterations) {
    // Out-of-range counts are refused before any work, so every text this writes will also pass
    // Parse.
    if (iterations < kMinIterations || iterations > kMaxIterations) {
        *error = "iterations out of range";
        return false;
    }
    unsigned char salt[kSaltBytes];
    unsigned char derived[kHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        *error = "no random bytes for the salt";
        return false;
    }
    if (!Derive(password, salt, sizeof salt, iterations, derived)) {
        *error = "the password hash failed";
        return false;
    }
    *hash = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
            Base64(salt, sizeof salt) + "$" + Base64(derived, sizeof derived);
    // The derived bytes are wiped from the stack once they have been encoded into the text.
    OPENSSL_cleanse(derived, sizeof derived);
    return true;
}

// True only for a text in the stored form with its count and sizes in range; it checks no
// password.
bool IsPasswordHash(const std::string& text) {
    Parsed parsed;
    return Parse(text, &parsed);
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
    Parsed parsed;
    if (!Parse(hash, &parsed)) return false;
    unsigned char derived[kHashBytes];
    if (!Derive(password, parsed.salt.data(), parsed.salt.size(), parsed.iterations, derived)) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison's duration
    // does not show how much of the hash matched.
    const bool same = CRYPTO_memcmp(derived, parsed.hash.data(), kHashBytes) == 0;
    OPENSSL_cleanse(derived, sizeof derived);
    return same;
}

}  // namespace qdts
