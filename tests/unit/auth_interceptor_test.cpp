// Credentials on calls: token payload decoding, expiry, which header is sent.
#include <gtest/gtest.h>

#include "internal/client/client.h"

namespace vesk::client {
namespace {

// URL-safe alphabet with no padding: each full 3-byte group gives 4 characters, a trailing single
// byte gives 2 and a trailing pair gives 3. For example a 10-byte input gives 3 groups (12
// characters) plus 2, so 14.
std::string base64url(const std::string& in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Each byte is cast to uint8_t first so a byte with its high bit set cannot sign-extend
        // into the 24-bit group.
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out += tbl[(n >> (6 * k)) & 63];
    }
    if (in.size() - i == 1) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
    } else if (in.size() - i == 2) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
    }
    return out;  // unpadded, as tokens carry it
}

// Only the middle piece varies between tokens; the header and the "sig" signature are fixed text,
// and no test here checks a signature.
std::string token(const std::string& payloadJSON) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payloadJSON) + ".sig";
}

TEST(JWTClaims, Decoding) {
    auto c = parseJWTClaims(token(R"({"sub":"u1","email":"a@b.c","exp":1700000000,"extra":[1]})"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(*c);
    EXPECT_EQ((*c)->Sub, "u1");
    EXPECT_EQ((*c)->Email, "a@b.c");
    EXPECT_EQ((*c)->Exp, 1700000000);

    // Not three pieces: no claims and no error.
    for (const char* t : {"", "abc", "a.b", "a.b.c.d"}) {
        auto r = parseJWTClaims(t);
        ASSERT_TRUE(r) << t;
        EXPECT_FALSE(*r) << t;
    }
    // Undecodable payloads and wrongly typed keys are errors.
    for (const std::string& t : {std::string("h.!!!!.s"), std::string("h.a.s"),
                                 token("not json"), token(R"({"exp":"soon"})"),
                                 token(R"({"sub":5})"), token("[1]")})
        EXPECT_FALSE(parseJWTClaims(t)) << t;
}

TEST(JWTClaims, PaddingRemainders) {
    // Payloads whose encoded length leaves remainders 0, 2 and 3 all decode.
    for (const std::string& p : {std::string(R"({"exp":1})"), std::string(R"({"exp":12})"),
                                 std::string(R"({"exp":123})")}) {
        auto c = parseJWTClaims(token(p));
        ASSERT_TRUE(c && *c) << p;
    }
    // A remainder of 1 cannot be valid base64: the token counts as expired.
    EXPECT_FALSE(parseJWTClaims("h.abcde.s"));
    // Even with now at 0, an unreadable token counts as expired.
    EXPECT_TRUE(isTokenExpired("h.abcde.s", 0));
}

// A token is valid only while exp minus now is at least 60: now+60 passes, now+59 does not. A
// missing exp or a token that is not a JWT also counts as expired.
TEST(TokenExpiry, SixtySecondMargin) {
    const int64_t now = 1'800'000'000;
    struct Case {
        std::string token;
        bool expired;
    };
    std::vector<Case> cases = {
        {token(R"({"exp":)" + std::to_string(now + 59) + "}"), true},
        {token(R"({"exp":)" + std::to_string(now + 60) + "}"), false},
        {token(R"({"exp":)" + std::to_string(now + 3600) + "}"), false},
        {token(R"({"exp":)" + std::to_string(now - 1) + "}"), true},
        {token(R"({"sub":"no exp"})"), true},
        {"", true},
        {"opaque-token", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isTokenExpired(c.token, now), c.expired) << c.token;
}

TEST(AuthInterceptor, APIKeyWinsOverTokens) {
    config::Config cfg = config::Config::defaults();
    net::Headers h;
    AuthInterceptor none(&cfg);
    // With no credentials in the configuration nothing is added.
    none.addAuth(h);
    EXPECT_FALSE(h.has("Authorization"));
    EXPECT_FALSE(h.has("X-Api-Key"));

    cfg.Auth.AccessToken = "tok";
    AuthInterceptor bearer(&cfg);
    bearer.addAuth(h);
    // The lowercase lookup finds the header that was checked as "Authorization", so header names
    // match without regard to case.
    EXPECT_EQ(h.get("authorization"), "Bearer tok");

    cfg.Auth.APIKey = "key";
    net::Headers h2;
    AuthInterceptor key(&cfg);
    // The API key is sent even though AccessToken is still "tok", and the bearer header is then
    // left out.
    key.addAuth(h2);
    EXPECT_EQ(h2.get("x-api-key"), "key");
    EXPECT_FALSE(h2.has("Authorization"));

    // An interceptor without a configuration adds no headers at all.
    AuthInterceptor unbound(nullptr);
    net::Headers h3;
    unbound.addAuth(h3);
    EXPECT_TRUE(h3.all().empty());
}

}  // namespace
}  // namespace vesk::client
