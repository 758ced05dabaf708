/*
 * Builds and checks HS256 JSON Web Tokens and supplies the random hex strings, UUIDs, SHA-256
 * digests and constant-time comparison used for credentials. signJwt and verifyJwt both sign with
 * hmacSha256 over the same "header.payload" text, encoded with the unpadded URL-safe base64
 * helpers. verifyJwt checks the signature before decoding the header or payload, then reads claims
 * with stringClaim and intClaim, which turn missing or mistyped claims into empty or zero values.
 * randomHex and newUUID call ensureSodium before drawing random bytes.
 */
#include "emulator/jwt.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace vesk::emulator {

namespace {

// The function-local static runs sodium_init once per process, and the result is deliberately
// discarded.
void ensureSodium() {
    // Idempotent and thread-safe; it only fails when no random source exists at all.
    static const int ready = sodium_init();
    (void)ready;
}

// Returns the raw 32-byte MAC as a binary string, not text, so it must go through base64urlEncode
// before it is put into a token.
std::string hmacSha256(std::string_view key, std::string_view data) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
    std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
    return mac;
}

std::string toHex(const unsigned char* bytes, std::size_t n) {
    // sodium_bin2hex writes a terminating NUL, so the buffer holds one extra byte that is cut off
    // afterwards; for example, 16 bytes need 33 bytes of buffer and give 32 hex digits.
    std::string hex(n * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, n);
    hex.resize(n * 2);
    return hex;
}

// The header is fixed text, so every token signed here declares HS256 whatever the claims hold.
const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";

Error invalidToken() {
    return Error("invalid token");
}

std::string stringClaim(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // A missing claim or a claim of another JSON type reads as an empty string; verifyJwt relies
    // on this to reject tokens whose sub is absent.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intClaim(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // A missing or non-integer claim reads as 0, so a token with no exp or a fractional exp counts
    // as expired by verifyJwt for any positive now.
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string base64urlEncode(std::string_view data) {
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The reported length includes the NUL that sodium_bin2base64 appends; for example, 3 input
    // bytes give 4 characters plus the NUL.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<std::string> base64urlDecode(std::string_view text) {
    // Decoded data is never longer than its base64 text, so text.size() bytes are always enough
    // room.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding stops at the first non-alphabet character, and the
    // end pointer check turns that early stop into a failure instead of a silently truncated
    // result.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return fail("invalid base64url");
    out.resize(len);
    return out;
}

std::string signJwt(const JwtClaims& c, std::string_view secret) {
    nlohmann::json payload = {{"sub", c.sub},   {"email", c.email}, {"role", c.role},
                              {"type", c.type}, {"iss", c.iss},     {"iat", c.iat},
                              {"exp", c.exp},   {"jti", c.jti}};
    // The signing input is exactly the first two dot-separated parts, the same text that verifyJwt
    // feeds back into hmacSha256.
    std::string signingInput = base64urlEncode(kHeader) + "." + base64urlEncode(payload.dump());
    return signingInput + "." + base64urlEncode(hmacSha256(secret, signingInput));
}

Result<JwtClaims> verifyJwt(std::string_view token, std::string_view secret,
                            std::string_view wantType, int64_t now) {
    auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return std::unexpected(invalidToken());
    auto dot2 = token.find('.', dot1 + 1);
    // Exactly two dots are required; for "a.b.c", dot1 is 1, dot2 is 3, the signing input is "a.b"
    // and the payload is the single character at index 2.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return std::unexpected(invalidToken());

    // The signature first: nothing of an unsigned token is trusted, not even its header.
    std::string_view signingInput = token.substr(0, dot2);
    auto signature = base64urlDecode(token.substr(dot2 + 1));
    if (!signature || !constantTimeEqual(*signature, hmacSha256(secret, signingInput)))
        return std::unexpected(invalidToken());

    auto header = base64urlDecode(token.substr(0, dot1));
    auto payload = base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!header || !payload) return std::unexpected(invalidToken());
    // Parsing without exceptions yields a discarded value on malformed JSON, which fails the
    // is_object test below.
    auto h = nlohmann::json::parse(*header, nullptr, false);
    auto p = nlohmann::json::parse(*payload, nullptr, false);
    if (!h.is_object() || !p.is_object() || stringClaim(h, "alg") != "HS256")
        return std::unexpected(invalidToken());

    JwtClaims c;
    c.sub = stringClaim(p, "sub");
    c.email = stringClaim(p, "email");
    c.role = stringClaim(p, "role");
    c.type = stringClaim(p, "type");
    c.iss = stringClaim(p, "iss");
    c.jti = stringClaim(p, "jti");
    c.iat = intClaim(p, "iat");
    c.exp = intClaim(p, "exp");
    // The issuer and the wanted type must match exactly, so a refresh token cannot be used where
    // an access token is wanted.
    if (c.sub.empty() || c.iss != kTokenIssuer || c.type != wantType)
        return std::unexpected(invalidToken());
    // An exp equal to now already counts as expired; only this case returns a distinct message,
    // and only after the signature and every other claim check has passed.
    if (c.exp <= now) return fail("token expired");
    return c;
}

std::string randomHex(std::size_t n) {
    ensureSodium();
    std::vector<unsigned char> bytes(n);
    randombytes_buf(bytes.data(), n);
    std::string hex = toHex(bytes.data(), n);
    // The raw bytes are wiped once their hex copy exists; the returned hex string is not wiped.
    sodium_memzero(bytes.data(), n);
    return hex;
}

std::string newUUID() {
    ensureSodium();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Byte 6 becomes the first hex digit of the third group and byte 8 the first digit of the
    // fourth group in the text form below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = toHex(b, sizeof b);
    // The 32 hex digits are split 8-4-4-4-12, which with four hyphens gives the 36-character form.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return toHex(digest, sizeof digest);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // The lengths of hashes and MACs are public; only their contents must not leak.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::emulator
