// Signed tokens (JWT, HS256) and the random secrets and hashes behind the platform's
// credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::emulator {

inline constexpr std::string_view kTokenIssuer = "corlane-emulator";

struct JwtClaims {
    std::string sub;  // user ID
    std::string email;
    std::string role;  // "user" or "admin"
    std::string type;  // "access" or "refresh"
    std::string iss;
    int64_t iat = 0;  // seconds since the Unix epoch
    int64_t exp = 0;
    std::string jti;  // unique per token, so refresh tokens can be revoked one by one
};

// header.payload.signature, each part base64url without padding.
std::string signJwt(const JwtClaims& claims, std::string_view secret);

// Checks the form, the algorithm (HS256 only), the signature (in constant time), the issuer,
// the type and the expiry against `now` (seconds). Fails with "token expired" for an expired
// but otherwise good token and "invalid token" for everything else.
Result<JwtClaims> verifyJwt(std::string_view token, std::string_view secret,
                            std::string_view wantType, int64_t now);

std::string base64urlEncode(std::string_view data);
// Accepts the unpadded form only; fails on any other character.
Result<std::string> base64urlDecode(std::string_view text);

// `n` bytes from the system's secure random source, as 2n lower-case hex digits.
std::string randomHex(std::size_t n);
// A random version-4 UUID in its 36-character text form.
std::string newUUID();
// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// Compares without an early exit, so the time taken tells nothing about where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vesk::emulator
