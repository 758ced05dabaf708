// The emulator's state store, tokens, auth and project services: the handlers are called
// directly with a CallContext, and the browser and hook routes through an in-process server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/auth_service.h"
#include "emulator/connect_endpoint.h"
#include "emulator/http_server.h"
#include "emulator/jwt.h"
#include "emulator/platform_services.h"
#include "emulator/project_service.h"
#include "emulator/store.h"
#include "emulator/test_hooks.h"
#include "internal/connect/client.h"
#include "internal/connect/protocol.h"
#include "internal/net/http_client.h"

namespace vesk::emulator {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Tokens

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// The fields follow JwtClaims in order: subject, e-mail, role, token type, issuer, issued-at,
// expiry and ID. So sampleClaims(1000) gives an access token issued at 1000 that expires at 1060.
JwtClaims sampleClaims(int64_t now) {
    return JwtClaims{"user-1", "ann@example.com", "user", "access", std::string(kTokenIssuer),
                     now,      now + 60,          "jti-1"};
}

// The three dot-separated parts of a token.
std::array<std::string, 3> parts(const std::string& token) {
    // For a token "h.p.s", a is 1 and b is 3, which gives "h", "p" and "s". Any text after a third
    // dot stays in the last part. The tests call this only on tokens made by signJwt.
    auto a = token.find('.');
    auto b = token.find('.', a + 1);
    return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// Reverses parts, so a test can alter one segment of a real token and rebuild it.
std::string join(const std::array<std::string, 3>& p) {
    return p[0] + "." + p[1] + "." + p[2];
}

// The token is verified at the same instant it was issued. Each claim must come back as it went
// in, and the expiry of 1060 is the 1000 passed to sampleClaims plus 60.
TEST(Jwt, SignedClaimsVerifyUnchanged) {
    JwtClaims c = sampleClaims(1000);
    auto got = verifyJwt(signJwt(c, kSecret), kSecret, "access", 1000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->sub, c.sub);
    EXPECT_EQ(got->email, c.email);
    EXPECT_EQ(got->role, c.role);
    // The issuer is compared with a literal rather than kTokenIssuer, so a change to that constant
    // also fails here.
    EXPECT_EQ(got->iss, "corlane-emulator");
    EXPECT_EQ(got->iat, 1000);
    EXPECT_EQ(got->exp, 1060);
    EXPECT_EQ(got->jti, "jti-1");
    // The payload is what the CLI reads without verifying: plain base64url JSON.
    auto payload = base64urlDecode(parts(signJwt(c, kSecret))[1]);
    ASSERT_TRUE(payload);
    EXPECT_EQ(nlohmann::json::parse(*payload)["exp"], 1060);
}

// Every case must be refused. Only expiry gets its own message; each other fault, from a bad
// signature to a malformed shape, gets the same "invalid token".
TEST(Jwt, RejectsForgedOrUnfitTokens) {
    const std::string good = signJwt(sampleClaims(1000), kSecret);
    auto p = parts(good);

    JwtClaims admin = sampleClaims(1000);
    admin.role = "admin";
    auto forgedPayload = p;
    // The admin payload is well formed and was signed with the right secret. The signature kept
    // from `good` covers the old payload, though, so only the signature check can reject it.
    forgedPayload[1] = parts(signJwt(admin, kSecret))[1];  // valid payload, other signature

    auto flippedSig = p;
    // Replaces the fourth signature character with 'B' if it was 'A' and with 'A' otherwise, so
    // the byte always changes.
    flippedSig[2][3] = flippedSig[2][3] == 'A' ? 'B' : 'A';

    auto algNone = p;
    // A header that claims no algorithm, with an empty signature, must not turn the signature
    // check off.
    algNone[0] = base64urlEncode(R"({"alg":"none","typ":"JWT"})");
    algNone[2] = "";

    JwtClaims otherIssuer = sampleClaims(1000);
    // Signed with the right secret and type, so only the issuer check is left to refuse this
    // token.
    otherIssuer.iss = "someone-else";

    struct Case {
        const char* name;
        std::string token;
        std::string secret;
        std::string type;
        int64_t now;
        std::string want;
    };
    // Each case holds a token, the secret and type to verify with, the time, and the expected
    // error message.
    const std::vector<Case> cases = {
        {"payload swapped", join(forgedPayload), std::string(kSecret), "access", 1000,
         "invalid token"},
        {"signature changed", join(flippedSig), std::string(kSecret), "access", 1000,
         "invalid token"},
        {"other secret", good, "another-secret-another-secret-xx", "access", 1000, "invalid token"},
        {"alg none", join(algNone), std::string(kSecret), "access", 1000, "invalid token"},
        {"wrong type", good, std::string(kSecret), "refresh", 1000, "invalid token"},
        {"other issuer", signJwt(otherIssuer, kSecret), std::string(kSecret), "access", 1000,
         "invalid token"},
        {"two parts", p[0] + "." + p[1], std::string(kSecret), "access", 1000, "invalid token"},
        {"four parts", good + ".x", std::string(kSecret), "access", 1000, "invalid token"},
        {"empty", "", std::string(kSecret), "access", 1000, "invalid token"},
        {"at expiry", good, std::string(kSecret), "access", 1060, "token expired"},
        {"after expiry", good, std::string(kSecret), "access", 5000, "token expired"},
    };
    // c.name is streamed into each assertion so a failure names its case. ASSERT_FALSE also stops
    // the test before error() is read on a success.
    for (const Case& c : cases) {
        auto got = verifyJwt(c.token, c.secret, c.type, c.now);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
    // Together with the "at expiry" case this pins the boundary: with exp 1060, now 1059 passes
    // and now 1060 is already expired. A token is therefore valid only while now < exp.
    EXPECT_TRUE(verifyJwt(good, kSecret, "access", 1059)) << "one second before expiry";
}

TEST(Jwt, Base64urlIsUnpaddedAndStrict) {
    // The bytes 0xfb 0xff are the bits 111110 111111 1111 padded with 00, which are the values 62,
    // 63 and 60. In the URL-safe alphabet these are '-', '_' and '8'.
    EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
    // Two bytes need three characters. The '=' that standard base64 would add is left out.
    EXPECT_EQ(base64urlEncode("ab"), "YWI");
    EXPECT_EQ(base64urlDecode("-_8").value(), "\xfb\xff");
    // Each input must be refused: trailing padding, the standard alphabet's '+' and '/', an
    // embedded space, and a lone character, which holds only 6 bits and so cannot make a byte.
    for (const char* bad : {"YWI=", "+/8", "YW I", "Y"})
        EXPECT_FALSE(base64urlDecode(bad)) << bad;
}

TEST(Secrets, IdentifiersAndHashes) {
    // Checks the shape of a version-4 UUID: 36 characters, hyphens at 8, 13, 18 and 23, and '4' as
    // the version digit at index 14.
    std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u})
        EXPECT_EQ(id[i], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(newUUID(), id);
    // The argument counts bytes and each byte becomes two hex digits, so 32 gives 64 characters.
    EXPECT_EQ(randomHex(32).size(), 64u);
    // Compares with a fixed digest in lowercase hex, so any change to the case or encoding of the
    // output fails.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    // Strings of different lengths must compare unequal, even when one is a prefix of the other.
    EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

// ---------------------------------------------------------------------------------------------
// Store

std::unique_ptr<Store> memoryStore() {
    // Each call opens its own in-memory state, so tests share no rows. ASSERT cannot be used in a
    // function that returns a value, so a failure is recorded with EXPECT.
    auto s = Store::open(":memory:");
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

// A migration name records how many of its steps have run. Running the same two steps again
// applies nothing; otherwise 'one' would be inserted twice.
TEST(Store, MigrationsRunOnceAndOnlyNewStepsLater) {
    auto store = memoryStore();
    std::vector<std::string_view> steps = {"CREATE TABLE t (v TEXT);",
                                           "INSERT INTO t VALUES ('one');"};
    ASSERT_TRUE(store->migrate("demo", steps));
    ASSERT_TRUE(store->migrate("demo", steps));
    // The version counts the steps applied, so two steps give version 2.
    EXPECT_EQ(store->schemaVersion("demo").value(), 2);
    steps.push_back("INSERT INTO t VALUES ('two');");
    // Only the new third step runs. The table then holds 'one' and 'two', and the version is 3.
    ASSERT_TRUE(store->migrate("demo", steps));
    auto rows = store->query("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].text(0), "two");
    // A name that has never been migrated reports version 0, not an error.
    EXPECT_EQ(store->schemaVersion("other").value(), 0);

    // A failing step leaves the version where it was, and nothing of the step behind.
    steps.push_back("INSERT INTO t VALUES ('three'); INSERT INTO missing VALUES (1);");
    EXPECT_FALSE(store->migrate("demo", steps));
    EXPECT_EQ(store->schemaVersion("demo").value(), 3);
    EXPECT_EQ(store->query("SELECT v FROM t")->size(), 2u);
    // A state newer than the program is refused rather than misread.
    steps.resize(2);
    EXPECT_FALSE(store->migrate("demo", steps));
}

TEST(Store, TransactionsCommitRollBackAndNest) {
    auto store = memoryStore();
    ASSERT_TRUE(store->exec("CREATE TABLE t (v INTEGER UNIQUE)"));
    // Reads the single COUNT(*) row, so each check sees the current committed state.
    auto count = [&] { return store->queryOne("SELECT COUNT(*) FROM t")->value().integer(0); };

    // A callback that returns an error rolls back everything it did. transaction passes that error
    // on.
    auto failed = store->transaction([&]() -> Result<void> {
        EXPECT_TRUE(store->exec("INSERT INTO t VALUES (?)", {1}));
        return fail("stop");
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(count(), 0);

    // A nested transaction that fails undoes only its own insert of 2. The outer one then commits
    // its insert of 1 and passes its value 7 back to the caller.
    auto outer = store->transaction([&]() -> Result<int> {
        EXPECT_TRUE(store->exec("INSERT INTO t VALUES (?)", {1}));
        auto inner = store->transaction([&]() -> Result<void> {
            EXPECT_TRUE(store->exec("INSERT INTO t VALUES (?)", {2}));
            return fail("inner only");
        });
        EXPECT_FALSE(inner);
        return 7;
    });
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, 7);
    EXPECT_EQ(count(), 1) << "the outer insert stays, the inner one is undone";

    // The column is UNIQUE and 1 is already committed, so this insert breaks the constraint. The
    // error's kind is kConstraintError, which callers can tell apart from other failures.
    auto dup = store->exec("INSERT INTO t VALUES (?)", {1});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), kConstraintError);
}

TEST(Store, ValuesAreBoundNeverSpliced) {
    auto store = memoryStore();
    ASSERT_TRUE(store->exec("CREATE TABLE t (s TEXT, n INTEGER, r REAL, z TEXT)"));
    // If this text were pasted into the SQL it would end the statement early. As a bound value it
    // is stored and matched character for character.
    const std::string hostile = "x'); DROP TABLE t; --";
    std::optional<std::string> none;
    ASSERT_TRUE(
        store->exec("INSERT INTO t VALUES (?, ?, ?, ?)", {hostile, int64_t{1} << 40, 2.5, none}));
    auto row = store->queryOne("SELECT s, n, r, z FROM t WHERE s = ?", {hostile});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).text(0), hostile);
    EXPECT_EQ((**row).integer(1), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ((**row)[2].real(), 2.5);
    EXPECT_TRUE((**row).isNull(3));
    // The statement has four placeholders but only one value, so the call must fail instead of
    // filling the rest in.
    EXPECT_FALSE(store->exec("INSERT INTO t VALUES (?, ?, ?, ?)", {1})) << "parameter count";
}

TEST(Store, FileStateIsPrivateJournaledAndKept) {
    // The process ID in the directory name keeps concurrent test runs from sharing a file.
    auto dir = std::filesystem::temp_directory_path() / ("store-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "state.db").string();
    {
        // The inner scope closes this store before the file's mode is read and before it is
        // reopened. This proves the data outlives the handle.
        auto s = Store::open(path);
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE((*s)->exec("CREATE TABLE t (v TEXT)"));
        ASSERT_TRUE((*s)->exec("INSERT INTO t VALUES (?)", {"kept"}));
        EXPECT_EQ((*s)->queryOne("PRAGMA journal_mode")->value().text(0), "wal");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the state file: the permission bits must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = Store::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->queryOne("SELECT v FROM t")->value().text(0), "kept");
    // Closes the second handle before the directory is removed.
    again->reset();
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Services

constexpr int64_t kStart = 1'700'000'000;  // seconds

// Gives every test a new Platform with two seeded users and a clock the test controls. Handlers
// are called directly with a CallContext and no HTTP in between.
class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings s;
        s.fastPasswordHash = true;
        s.publicBaseURL = "http://127.0.0.1:9";
        // The tests depend on these lifetimes: access tokens last 60 s, refresh tokens 3600 s and
        // device codes 300 s, and the poll interval is 1 s.
        s.accessTokenLifetime = 60s;
        s.refreshTokenLifetime = 3600s;
        s.deviceCodeLifetime = 300s;
        s.devicePollInterval = 1s;
        // Every service reads time through this clock. It returns micros, so advance() moves time
        // forward for all of them at once.
        s.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::microseconds(micros.load()));
        };
        auto p = Platform::open(s);
        ASSERT_TRUE(p) << p.error().message();
        platform = std::move(*p);
        ASSERT_TRUE(platform->seedUsers(
            {{"ann@example.com", "ann-password"}, {"bob@example.com", "bob-password"}}));
        // openSignUp is read here. OpenSignUp sets it in its constructor, which runs before SetUp.
        auth().setRegistrationOpen(openSignUp);
    }

    void advance(std::chrono::microseconds d) { micros += d.count(); }

    AuthService& auth() { return platform->auth(); }
    ProjectService& projects() { return platform->projects(); }

    // When the user is missing, the failure is recorded and a default UserRecord is returned, so
    // the test can continue.
    UserRecord user(const std::string& email) {
        auto u = findUserByEmail(platform->store(), email);
        EXPECT_TRUE(u && *u) << email;
        return u && *u ? **u : UserRecord{};
    }

    // Builds the context that the credential gate would have filled in for this user. No token is
    // involved.
    connect::CallContext as(const std::string& email) {
        connect::CallContext ctx;
        UserRecord u = user(email);
        ctx.userID = u.id;
        ctx.userEmail = u.email;
        return ctx;
    }

    // Uses an empty context, as an anonymous caller would.
    Result<auth::v1::LoginResponse> login(const std::string& email, const std::string& password) {
        connect::CallContext ctx;
        auth::v1::LoginRequest req;
        req.set_email(email);
        req.set_password(password);
        return auth().Login(ctx, req);
    }

    Result<auth::v1::RegisterResponse> signUp(const std::string& email,
                                              const std::string& password) {
        connect::CallContext anon;
        auth::v1::RegisterRequest req;
        req.set_email(email);
        req.set_password(password);
        return auth().Register(anon, req);
    }

    // Sends a single header through platform->authenticate. This is the same check that stands in
    // front of the services, so each credential case can be tested without a server.
    Result<Identity> withHeader(const std::string& name, const std::string& value) {
        net::Headers h;
        h.set(name, value);
        return platform->authenticate(h);
    }

    // Unwraps the token from the response. A handler error is passed through unchanged.
    Result<auth::v1::TokenResponse> refresh(const std::string& token) {
        connect::CallContext ctx;
        auth::v1::RefreshTokenRequest req;
        req.set_refresh_token(token);
        auto r = auth().RefreshToken(ctx, req);
        if (!r) return std::unexpected(r.error());
        return r->token();
    }

    // Returns the names in the order ListProjects gives them, and an empty list after recording a
    // failure.
    std::vector<std::string> projectNames(const std::string& email) {
        auto ctx = as(email);
        auto list = projects().ListProjects(ctx, {});
        EXPECT_TRUE(list) << list.error().message();
        std::vector<std::string> names;
        if (list)
            for (const auto& p : list->projects())
                names.push_back(p.project().name());
        return names;
    }

    // Every text in every row of `table`.
    std::string dump(const std::string& table) {
        // Concatenates the text of every value in every row. Tests use it to show that a secret
        // appears nowhere in storage.
        std::string all;
        // Table names come from the test itself.
        auto rows = platform->store().query("SELECT * FROM " + table);
        EXPECT_TRUE(rows);
        for (const auto& row : *rows)
            for (const auto& v : row.values)
                all += v.text() + "\n";
        return all;
    }

    // Holds time in microseconds, starting at kStart seconds. Records created in SetUp therefore
    // carry kStart as their timestamp.
    std::atomic<int64_t> micros{kStart * 1'000'000};
    std::unique_ptr<Platform> platform;
    bool openSignUp = false;
};

// A platform started with --allow-registration.
class OpenSignUp : public Services {
  protected:
    // Runs before SetUp, which then opens sign-up through setRegistrationOpen.
    OpenSignUp() { openSignUp = true; }
};

// Compares code names rather than numbers, so a mismatch prints readable names. The message must
// match exactly.
void expectRPCError(const Error& err, int code, std::string_view message) {
    EXPECT_EQ(connect::codeName(connect::errorCode(err)), connect::codeName(code)) << err.message();
    EXPECT_EQ(connect::errorMessage(err), message);
}

TEST_F(Services, LoginIssuesTokensForTheRightUser) {
    auto r = login("ann@example.com", "ann-password");
    ASSERT_TRUE(r) << r.error().message();
    const auto& t = r->token();
    EXPECT_EQ(t.token_type(), "Bearer");
    // Matches the 60 s accessTokenLifetime from SetUp.
    EXPECT_EQ(t.expires_in(), 60);
    EXPECT_EQ(t.email(), "ann@example.com");
    EXPECT_EQ(t.role(), auth::v1::ROLE_USER);
    EXPECT_EQ(t.user_id(), user("ann@example.com").id);
    EXPECT_EQ(r->user().id(), t.user_id());
    EXPECT_TRUE(r->user().is_active());
    // The seeding ran while the clock stood at kStart, so the account was created then.
    EXPECT_EQ(r->user().created_at().seconds(), kStart);
    EXPECT_FALSE(t.refresh_token().empty());
    EXPECT_NE(t.refresh_token(), t.access_token());

    // An access token from Login is accepted by the same check the gate uses, and it resolves to
    // ann.
    auto who = withHeader("Authorization", "Bearer " + t.access_token());
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->userID, t.user_id());
    EXPECT_EQ(who->email, "ann@example.com");

    // E-mails compare without regard to letter case and surrounding blanks.
    EXPECT_TRUE(login("  ANN@Example.com ", "ann-password"));
}

// Each case gets the same message, so a caller cannot tell a wrong password from an unknown
// address. The last case shows that passwords, unlike e-mails, are not trimmed.
TEST_F(Services, WrongCredentialsGiveOneMessage) {
    struct Case {
        const char* email;
        const char* password;
    };
    for (const Case& c : {Case{"ann@example.com", "bob-password"}, Case{"ann@example.com", ""},
                          Case{"nobody@example.com", "ann-password"}, Case{"", ""},
                          Case{"ann@example.com", "ann-password "}}) {
        auto r = login(c.email, c.password);
        ASSERT_FALSE(r) << c.email << " / " << c.password;
        expectRPCError(r.error(), connect::kUnauthenticated, "invalid email or password");
    }
}

TEST_F(Services, CredentialsAreCheckedOnEveryCall) {
    auto t = login("ann@example.com", "ann-password")->token();
    // Keeps ann's header and signature but puts bob's payload in between. The token is well formed
    // but its signature no longer matches.
    auto bad = parts(t.access_token());
    bad[1] = parts(login("bob@example.com", "bob-password")->token().access_token())[1];

    struct Case {
        const char* name;
        std::string header;
        std::string value;
        std::string want;  // empty: accepted
    };
    // A missing header or a non-Bearer scheme gives "missing or invalid credentials". A Bearer
    // token that fails checking gives "invalid token". An unknown key gives "invalid API key".
    // Header names and the scheme word are matched without regard to case.
    const std::vector<Case> cases = {
        {"bearer", "Authorization", "Bearer " + t.access_token(), ""},
        {"scheme in lower case", "authorization", "bearer " + t.access_token(), ""},
        {"nothing", "X-Other", "1", "missing or invalid credentials"},
        {"basic scheme", "Authorization", "Basic YTpi", "missing or invalid credentials"},
        {"payload of another user", "Authorization", "Bearer " + join(bad), "invalid token"},
        {"refresh token as access", "Authorization", "Bearer " + t.refresh_token(),
         "invalid token"},
        {"garbage", "Authorization", "Bearer abc", "invalid token"},
        {"unknown API key", "X-Api-Key", "vk_0000", "invalid API key"},
    };
    for (const Case& c : cases) {
        auto who = withHeader(c.header, c.value);
        if (c.want.empty()) {
            EXPECT_TRUE(who) << c.name << ": " << who.error().message();
        } else {
            ASSERT_FALSE(who) << c.name;
            expectRPCError(who.error(), connect::kUnauthenticated, c.want);
        }
    }

    // The token was issued at kStart, so it still passes at kStart+59 and fails at kStart+60. This
    // is the same now < exp rule as in the JWT test.
    advance(59s);
    EXPECT_TRUE(withHeader("Authorization", "Bearer " + t.access_token()));
    advance(1s);
    auto expired = withHeader("Authorization", "Bearer " + t.access_token());
    ASSERT_FALSE(expired);
    expectRPCError(expired.error(), connect::kUnauthenticated, "token expired");
}

TEST_F(Services, RefreshRotatesAndLogoutEndsTheSession) {
    auto first = login("ann@example.com", "ann-password")->token();
    // Time moves 61 s past the access token's 60 s lifetime but stays well inside the refresh
    // token's 3600 s.
    advance(61s);  // the access token has run out; the refresh token has not

    auto second = refresh(first.refresh_token());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->user_id(), first.user_id());
    // Each refresh returns a new refresh token.
    EXPECT_NE(second->refresh_token(), first.refresh_token());
    EXPECT_TRUE(withHeader("Authorization", "Bearer " + second->access_token()));

    // The used token is now revoked, so presenting it again is refused.
    auto reused = refresh(first.refresh_token());
    ASSERT_FALSE(reused);
    expectRPCError(reused.error(), connect::kUnauthenticated, "refresh token revoked");

    // An access token sent as a refresh token is refused with a message of its own, different from
    // the one for revoked tokens.
    auto wrongKind = refresh(second->access_token());
    ASSERT_FALSE(wrongKind);
    expectRPCError(wrongKind.error(), connect::kUnauthenticated, "invalid refresh token");

    // Logging out revokes every refresh token of the caller, not those of other users.
    auto other = login("ann@example.com", "ann-password")->token();
    auto bobs = login("bob@example.com", "bob-password")->token();
    auto ctx = as("ann@example.com");
    ASSERT_TRUE(auth().Logout(ctx, {}));
    for (const auto& token : {second->refresh_token(), other.refresh_token()}) {
        auto r = refresh(token);
        ASSERT_FALSE(r);
        expectRPCError(r.error(), connect::kUnauthenticated, "refresh token revoked");
    }
    // Logout ended only ann's sessions, so bob's refresh token still works.
    EXPECT_TRUE(refresh(bobs.refresh_token()));

    auto late = login("ann@example.com", "ann-password")->token();
    // late was issued at kStart+61, so after 3600 s the clock is exactly at its expiry, which
    // already counts as expired.
    advance(3600s);
    auto expired = refresh(late.refresh_token());
    ASSERT_FALSE(expired);
    expectRPCError(expired.error(), connect::kUnauthenticated, "refresh token expired");
}

// A refresh token seen twice was copied; the sign-in it belongs to ends, others do not.
TEST_F(Services, ReplayedRefreshTokenEndsItsSignIn) {
    // first, second and third form one rotation chain. elsewhere is a separate sign-in by the same
    // user.
    auto first = login("ann@example.com", "ann-password")->token();
    auto elsewhere = login("ann@example.com", "ann-password")->token();
    auto second = refresh(first.refresh_token());
    ASSERT_TRUE(second) << second.error().message();
    auto third = refresh(second->refresh_token());
    ASSERT_TRUE(third) << third.error().message();

    // The replay is refused, and so is the newest token of that sign-in.
    for (const std::string& token : {first.refresh_token(), third->refresh_token()}) {
        auto r = refresh(token);
        ASSERT_FALSE(r);
        expectRPCError(r.error(), connect::kUnauthenticated, "refresh token revoked");
    }

    // Only the replayed chain is revoked; the other sign-in of the same user keeps working.
    EXPECT_TRUE(refresh(elsewhere.refresh_token()));
}

TEST_F(Services, APIKeyLifecycle) {
    auto ann = as("ann@example.com");
    auth::v1::CreateAPIKeyRequest create;
    create.set_name("ci");
    auto created = auth().CreateAPIKey(ann, create);
    ASSERT_TRUE(created) << created.error().message();
    const std::string raw = created->raw_key();
    // The key carries the "vk_" prefix and at least 40 characters. Listings show only the first 11
    // characters, as key_prefix.
    EXPECT_TRUE(raw.starts_with("vk_"));
    EXPECT_GE(raw.size(), 40u);
    EXPECT_EQ(created->api_key().name(), "ci");
    EXPECT_EQ(created->api_key().key_prefix(), raw.substr(0, 11));
    // A key that has never been used carries no last-use time.
    EXPECT_FALSE(created->api_key().has_last_used_at());

    // Header names are case-insensitive.
    auto who = withHeader("x-api-key", raw);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->userID, ann.userID);

    // The key is used 5 s after kStart, and the listing then reports kStart+5 as its last use.
    advance(5s);
    ASSERT_TRUE(withHeader("X-Api-Key", raw));
    auto list = auth().ListAPIKeys(ann, {});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->api_keys_size(), 1);
    EXPECT_EQ(list->api_keys(0).key_prefix(), raw.substr(0, 11));
    EXPECT_EQ(list->api_keys(0).last_used_at().seconds(), kStart + 5);
    // The raw key may appear in neither the list response nor the stored rows, only in the answer
    // to the call that created it.
    EXPECT_EQ(list->SerializeAsString().find(raw), std::string::npos);
    EXPECT_EQ(dump("api_keys").find(raw), std::string::npos) << "only the hash is stored";
    auto bob = as("bob@example.com");
    EXPECT_EQ(auth().ListAPIKeys(bob, {})->api_keys_size(), 0);

    auth::v1::DeleteAPIKeyRequest del;
    del.set_id(created->api_key().id());
    // Deleting another user's key gives the same not-found answer as a missing key, and the key
    // keeps working.
    auto notHis = auth().DeleteAPIKey(bob, del);
    ASSERT_FALSE(notHis);
    expectRPCError(notHis.error(), connect::kNotFound, "API key not found");
    ASSERT_TRUE(withHeader("X-Api-Key", raw));

    ASSERT_TRUE(auth().DeleteAPIKey(ann, del));
    auto gone = withHeader("X-Api-Key", raw);
    ASSERT_FALSE(gone);
    expectRPCError(gone.error(), connect::kUnauthenticated, "invalid API key");
    // A key that has been deleted cannot be deleted again.
    EXPECT_FALSE(auth().DeleteAPIKey(ann, del));

    // A name that is only blanks is refused.
    create.set_name("  ");
    EXPECT_FALSE(auth().CreateAPIKey(ann, create));
}

TEST_F(Services, PasswordsAreStoredOnlyAsHashes) {
    const std::string users = dump("users");
    EXPECT_EQ(users.find("ann-password"), std::string::npos);
    EXPECT_EQ(users.find("bob-password"), std::string::npos);
    // The users table holds argon2id hash strings rather than the passwords.
    EXPECT_NE(users.find("$argon2id$"), std::string::npos);
}

TEST_F(Services, SeedingAgainKeepsTheUserAndChangesThePassword) {
    const UserRecord before = user("ann@example.com");
    auto ann = as("ann@example.com");
    advance(1s);
    // advance(1s) gives "extra" a later creation time than "default", which fixes the order of the
    // listing below.
    ASSERT_TRUE(createProject(platform->store(), platform->settings(), ann.userID, "extra"));
    // Seeding an existing address again, in other letter case, keeps the user's ID and projects
    // and replaces only the password.
    ASSERT_TRUE(platform->seedUsers({{"Ann@Example.com", "new-password"}}));
    EXPECT_EQ(user("ann@example.com").id, before.id);
    EXPECT_FALSE(login("ann@example.com", "ann-password"));
    EXPECT_TRUE(login("ann@example.com", "new-password"));
    EXPECT_EQ(projectNames("ann@example.com"), (std::vector<std::string>{"default", "extra"}));

    // An address without '@' and an empty password are both refused.
    EXPECT_FALSE(platform->seedUsers({{"not-an-email", "pw"}}));
    EXPECT_FALSE(platform->seedUsers({{"carl@example.com", ""}}));
}

TEST_F(Services, QuotesInEmailsAndNamesAreData) {
    const std::string email = "o'brien@example.com";
    // The quotes in both the address and the password are stored and compared as plain text.
    ASSERT_TRUE(platform->seedUsers({{email, "it's a pass'; --"}}));
    auto r = login(email, "it's a pass'; --");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->user().email(), email);

    const std::string name = "it's'); DROP TABLE projects; --";
    advance(1s);
    // A project name that looks like SQL comes back unchanged and leaves the projects table in
    // place.
    ASSERT_TRUE(createProject(platform->store(), platform->settings(), r->user().id(), name));
    EXPECT_EQ(projectNames(email), (std::vector<std::string>{"default", name}));
}

TEST_F(Services, RegisterIsRefusedUnlessAllowed) {
    auto r = signUp("dee@example.com", "dee-password");
    ASSERT_FALSE(r);
    EXPECT_EQ(connect::errorCode(r.error()), connect::kPermissionDenied);
    // The refusal names --allow-registration, and no user is created.
    EXPECT_NE(connect::errorMessage(r.error()).find("--allow-registration"), std::string::npos);
    EXPECT_FALSE(findUserByEmail(platform->store(), "dee@example.com").value());
}

TEST_F(OpenSignUp, RegisterMakesAUserWithADefaultProject) {
    auto r = signUp("dee@example.com", "dee-password");
    ASSERT_TRUE(r) << r.error().message();
    // Registering also signs the user in: the returned access token is accepted and a "default"
    // project exists.
    EXPECT_TRUE(withHeader("Authorization", "Bearer " + r->token().access_token()));
    EXPECT_EQ(projectNames("dee@example.com"), std::vector<std::string>{"default"});

    struct Case {
        const char* email;
        const char* password;
        int code;
    };
    // A duplicate address in other case gives AlreadyExists. A 5-character password and an address
    // without '@' give InvalidArgument.
    for (const Case& c : {Case{"DEE@example.com", "other-password", connect::kAlreadyExists},
                          Case{"eve@example.com", "short", connect::kInvalidArgument},
                          Case{"no-at-sign", "long-enough", connect::kInvalidArgument}}) {
        auto bad = signUp(c.email, c.password);
        ASSERT_FALSE(bad) << c.email;
        EXPECT_EQ(connect::errorCode(bad.error()), c.code) << c.email;
    }
}

TEST_F(Services, ProfileAndPasswordChanges) {
    auto ann = as("ann@example.com");
    auto me = auth().GetMe(ann, {});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->user().email(), "ann@example.com");
    EXPECT_EQ(me->user().role(), auth::v1::ROLE_USER);

    auth::v1::UpdateProfileRequest taken;
    taken.set_email("bob@example.com");
    // An e-mail already held by another user is refused with AlreadyExists.
    auto clash = auth().UpdateProfile(ann, taken);
    ASSERT_FALSE(clash);
    EXPECT_EQ(connect::errorCode(clash.error()), connect::kAlreadyExists);

    auto session = login("ann@example.com", "ann-password")->token();
    auth::v1::ChangePasswordRequest change;
    change.set_current_password("wrong");
    change.set_new_password("brand-new-password");
    // The current password must be right for the change to go through.
    EXPECT_FALSE(auth().ChangePassword(ann, change));
    change.set_current_password("ann-password");
    ASSERT_TRUE(auth().ChangePassword(ann, change));
    EXPECT_TRUE(login("ann@example.com", "brand-new-password"));
    EXPECT_FALSE(login("ann@example.com", "ann-password"));
    // Changing the password also revokes refresh tokens issued under the old one.
    EXPECT_FALSE(refresh(session.refresh_token())) << "old sessions end with the old password";
}

TEST(AuthService, PublicProcedures) {
    // Only these five sign-in procedures are public.
    for (const char* p :
         {"/auth.v1.AuthService/Login", "/auth.v1.AuthService/Register",
          "/auth.v1.AuthService/RefreshToken", "/auth.v1.AuthService/StartDeviceAuth",
          "/auth.v1.AuthService/PollDeviceAuth"})
        EXPECT_TRUE(AuthService::isPublic(p)) << p;
    // isPublic matches the full path exactly, so a trailing slash or a missing leading slash is
    // refused.
    for (const char* p :
         {"/auth.v1.AuthService/GetMe", "/auth.v1.AuthService/Logout",
          "/auth.v1.AuthService/CreateAPIKey", "/project.v1.ProjectService/ListProjects",
          "/auth.v1.AuthService/Login/", "auth.v1.AuthService/Login"})
        EXPECT_FALSE(AuthService::isPublic(p)) << p;
}

// --- device sign-in

class DeviceFlow : public Services {
  protected:
    auth::v1::StartDeviceAuthResponse start() {
        connect::CallContext anon;
        auto r = auth().StartDeviceAuth(anon, {});
        EXPECT_TRUE(r) << r.error().message();
        // Returns an empty response after recording a failure, so one test can go on to check
        // more.
        return r ? *r : auth::v1::StartDeviceAuthResponse{};
    }
    Result<auth::v1::PollDeviceAuthResponse> poll(const std::string& deviceCode) {
        connect::CallContext anon;
        auth::v1::PollDeviceAuthRequest req;
        req.set_device_code(deviceCode);
        return auth().PollDeviceAuth(anon, req);
    }
    std::string status(const std::string& deviceCode) {
        auto r = poll(deviceCode);
        // Turns an error into "error: " plus its message, so comparing with a status word fails
        // visibly.
        return r ? r->status() : "error: " + r.error().message();
    }
};

TEST_F(DeviceFlow, StartDescribesTheCode) {
    auto s = start();
    // The verification URI is publicBaseURL from SetUp with "/device" appended.
    EXPECT_EQ(s.verification_uri(), "http://127.0.0.1:9/device");
    EXPECT_EQ(s.expires_in(), 300);
    EXPECT_EQ(s.interval(), 1);
    EXPECT_GE(s.device_code().size(), 32u);
    // The user code has the form LLLL-DDDD: four uppercase letters, a hyphen and four digits,
    // which is nine characters.
    ASSERT_EQ(s.user_code().size(), 9u);
    EXPECT_EQ(s.user_code()[4], '-');
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(s.user_code()[i]))) << s.user_code();
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(s.user_code()[i + 5])))
            << s.user_code();
    }
    EXPECT_NE(start().user_code(), s.user_code());
    // The device code is not stored as it was handed out.
    EXPECT_EQ(dump("device_codes").find(s.device_code()), std::string::npos);
}

TEST_F(DeviceFlow, ApprovalCompletesOnce) {
    auto s = start();
    EXPECT_EQ(status(s.device_code()), "pending");
    EXPECT_FALSE(poll(s.device_code())->completed());

    // The code as a user might type it.
    std::string typed = s.user_code().substr(0, 4) + s.user_code().substr(5);
    for (char& c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(auth().approveDevice(typed, user("bob@example.com"), false));

    auto done = poll(s.device_code());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->status(), "complete");
    EXPECT_TRUE(done->completed());
    EXPECT_FALSE(done->is_new_user());
    EXPECT_EQ(done->user().email(), "bob@example.com");
    auto who = withHeader("Authorization", "Bearer " + done->token().access_token());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->email, "bob@example.com");
    EXPECT_TRUE(refresh(done->token().refresh_token()));

    // Once the tokens have been handed over, the code is gone: polling again gives NotFound, and
    // approving it again fails.
    auto again = poll(s.device_code());
    ASSERT_FALSE(again) << "tokens are handed out once";
    EXPECT_EQ(connect::errorCode(again.error()), connect::kNotFound);
    EXPECT_FALSE(auth().approveDevice(s.user_code(), user("ann@example.com"), false));
}

TEST_F(DeviceFlow, DenialAndExpiryEndTheWait) {
    auto denied = start();
    ASSERT_TRUE(auth().denyDevice(denied.user_code()));
    EXPECT_EQ(status(denied.device_code()), "denied");
    // A denied code can no longer be approved.
    auto late = auth().approveDevice(denied.user_code(), user("ann@example.com"), false);
    ASSERT_FALSE(late);
    expectRPCError(late.error(), connect::kFailedPrecondition, "this code has already been used");

    auto expiring = start();
    // With the 300 s lifetime, the code is still pending at 299 s and has expired at 300 s.
    advance(299s);
    EXPECT_EQ(status(expiring.device_code()), "pending");
    advance(1s);
    EXPECT_EQ(status(expiring.device_code()), "expired");
    auto tooLate = auth().approveDevice(expiring.user_code(), user("ann@example.com"), false);
    ASSERT_FALSE(tooLate);
    expectRPCError(tooLate.error(), connect::kFailedPrecondition, "this code has expired");
    // The refused approval leaves the code expired; it does not reopen it.
    EXPECT_EQ(status(expiring.device_code()), "expired");

    // An unknown user code and an unknown device code both give NotFound.
    auto unknown = auth().approveDevice("ZZZZ-0000", user("ann@example.com"), false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(connect::errorCode(unknown.error()), connect::kNotFound);
    EXPECT_EQ(connect::errorCode(poll("no-such-code").error()), connect::kNotFound);
}

// --- projects

TEST_F(Services, ProjectsBelongToTheirOwner) {
    auto ann = as("ann@example.com");
    auto bob = as("bob@example.com");
    // Each project is made one second after the last, so the listing runs default, "My App!",
    // "api" by creation time.
    advance(1s);
    auto second = createProject(platform->store(), platform->settings(), ann.userID, "My App!");
    advance(1s);
    auto third = createProject(platform->store(), platform->settings(), ann.userID, "api");
    ASSERT_TRUE(second && third);

    EXPECT_EQ(projectNames("ann@example.com"),
              (std::vector<std::string>{"default", "My App!", "api"}));
    EXPECT_EQ(projectNames("bob@example.com"), std::vector<std::string>{"default"});

    project::v1::GetProjectRequest get;
    get.set_id(*second);
    auto mine = projects().GetProject(ann, get);
    ASSERT_TRUE(mine) << mine.error().message();
    const auto& p = mine->project().project();
    EXPECT_EQ(p.name(), "My App!");
    EXPECT_EQ(p.owner_id(), ann.userID);
    // For "My App!" the namespace is "my-app-" followed by the first 8 characters of the project
    // ID.
    EXPECT_EQ(p.namespace_(), "my-app-" + second->substr(0, 8));
    EXPECT_TRUE(p.namespace_ready());
    EXPECT_EQ(p.created_at().seconds(), kStart + 1);
    EXPECT_TRUE(p.has_updated_at());

    // Another user's project gives the same answer as a missing one.
    auto theirs = projects().GetProject(bob, get);
    ASSERT_FALSE(theirs);
    expectRPCError(theirs.error(), connect::kNotFound, "project not found");
    // An empty ID is refused as an invalid argument before any lookup.
    get.set_id("");
    EXPECT_EQ(connect::errorCode(projects().GetProject(ann, get).error()),
              connect::kInvalidArgument);
}

TEST_F(Services, ProjectListingIsStableAndPaged) {
    auto ann = as("ann@example.com");
    // Made in the same instant: the ID settles the order, the same way every time.
    std::vector<std::string> ids;
    for (const char* name : {"p1", "p2", "p3"}) {
        auto id = createProject(platform->store(), platform->settings(), ann.userID, name);
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // Four projects in all: the default plus p1, p2 and p3, all made at kStart. With equal times
    // the order must equal the IDs sorted.
    auto list = projects().ListProjects(ann, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->total(), 4);
    std::vector<std::string> got;
    for (const auto& p : list->projects())
        got.push_back(p.project().id());
    std::vector<std::string> want = got;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Offset 1 skips the first project and limit 2 takes the next two. total still counts all
    // four.
    project::v1::ListProjectsRequest page;
    page.set_limit(2);
    page.set_offset(1);
    auto paged = projects().ListProjects(ann, page);
    ASSERT_TRUE(paged);
    ASSERT_EQ(paged->projects_size(), 2);
    EXPECT_EQ(paged->projects(0).project().id(), got[1]);
    EXPECT_EQ(paged->total(), 4);
    // A negative limit is refused.
    page.set_limit(-1);
    EXPECT_FALSE(projects().ListProjects(ann, page));
}

TEST_F(Services, ProjectCountsComeFromRegisteredCounters) {
    auto ann = as("ann@example.com");
    // Counters of the same kind are added together, 2 + 1 = 3. A kind with no counter, such as
    // VMs, reports 0.
    projects().addCounter(ProjectService::Count::Sandboxes, [](std::string_view) { return 2; });
    projects().addCounter(ProjectService::Count::Sandboxes, [](std::string_view) { return 1; });
    projects().addCounter(ProjectService::Count::Networks, [](std::string_view) { return 4; });
    auto list = projects().ListProjects(ann, {});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->projects_size(), 1);
    EXPECT_EQ(list->projects(0).sandbox_count(), 3);
    EXPECT_EQ(list->projects(0).vm_count(), 0);
    EXPECT_EQ(list->projects(0).network_count(), 4);
}

// ---------------------------------------------------------------------------------------------
// Over HTTP: the wiring of registerPlatform, the approval page and the test hooks.

class PlatformServer : public ::testing::Test {
  protected:
    // listen comes first so that baseURL is known for publicBaseURL. The hooks are mounted on the
    // server, and registerPlatform fills router with ann seeded. Only then does "/" get the
    // connect handler and the server start.
    void SetUp() override {
        server = std::make_unique<HttpServer>(HttpServerOptions{});
        hooks.mount(*server);
        ASSERT_TRUE(server->listen());
        Settings s;
        s.fastPasswordHash = true;
        s.publicBaseURL = server->baseURL();
        authenticator = registerPlatform(router, *server, s, {{"ann@example.com", "ann-password"}});
        ASSERT_TRUE(authenticator);
        server->route("/", connectHandler(router, *authenticator, &hooks));
        ASSERT_TRUE(server->start());
        anonymous = std::make_shared<connect::Client>(server->baseURL());
    }
    void TearDown() override { server->stop(); }

    // Content-Type is set only when there is a body. A failed fetch yields an empty response after
    // recording the error.
    net::BufferedResponse request(const std::string& method, const std::string& path,
                                  const std::string& body = "",
                                  const std::string& type = "application/json") {
        net::Request r;
        r.method = method;
        r.url = server->baseURL() + path;
        r.body = body;
        if (!body.empty()) r.headers.set("Content-Type", type);
        auto got = net::fetch(r);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : net::BufferedResponse{};
    }

    std::shared_ptr<connect::Client> bearer(const std::string& token) {
        // Adds the Bearer header before each call this client makes.
        struct Bearer : connect::Interceptor {
            std::string token;
            void beforeCall(std::string_view, net::Headers& h) override {
                h.set("Authorization", "Bearer " + token);
            }
        };
        auto b = std::make_shared<Bearer>();
        b->token = token;
        return std::make_shared<connect::Client>(
            server->baseURL(), std::vector<std::shared_ptr<connect::Interceptor>>{b});
    }

    Result<auth::v1::StartDeviceAuthResponse> startDevice() {
        return auth::v1::AuthServiceClient(anonymous).StartDeviceAuth({});
    }
    std::string pollStatus(const std::string& deviceCode) {
        auth::v1::PollDeviceAuthRequest req;
        req.set_device_code(deviceCode);
        auto r = auth::v1::AuthServiceClient(anonymous).PollDeviceAuth(req);
        return r ? r->status() : r.error().message();
    }

    // Filled by registerPlatform and read by connectHandler, so both see the same procedures.
    connect::Router router;
    TestHooks hooks;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<Authenticator> authenticator;
    // Sends no credentials, which is what the gate test and the sign-in calls need.
    std::shared_ptr<connect::Client> anonymous;
};

// The gate is in one place, in front of every service: a procedure registered later cannot
// forget it. Only the sign-in procedures answer strangers.
TEST_F(PlatformServer, EveryProcedureButSignInNeedsCredentials) {
    std::size_t gated = 0;
    for (const std::string& procedure : router.procedures()) {
        SCOPED_TRACE(procedure);
        if (AuthService::isPublic(procedure)) {
            EXPECT_TRUE(procedure.starts_with("/auth.v1.AuthService/"));
            continue;
        }
        // A streaming procedure reads an enveloped message. Five zero bytes are a flags byte plus
        // a 4-byte length of 0, which is one empty message.
        const bool streaming = router.find(procedure)->streaming;
        // An empty message; a stream's comes in one envelope.
        net::Request req;
        req.method = "POST";
        req.url = server->baseURL() + procedure;
        req.headers.set("Content-Type",
                        streaming ? "application/connect+proto" : "application/proto");
        if (streaming) req.body = std::string(5, '\0');
        auto r = net::fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_NE(r->body.find("unauthenticated"), std::string::npos) << r->body;
        // Only unary calls are expected to answer with HTTP 401. For streams, only the body is
        // checked for "unauthenticated".
        if (!streaming) {
            EXPECT_EQ(r->response.status, 401);
        }
        ++gated;
    }
    // Makes sure at least one gated procedure was actually tried.
    EXPECT_GT(gated, 0u);
}

TEST_F(PlatformServer, LoginThenListProjectsOverConnect) {
    auth::v1::LoginRequest login;
    login.set_email("ann@example.com");
    login.set_password("ann-password");
    auto r = auth::v1::AuthServiceClient(anonymous).Login(login);
    ASSERT_TRUE(r) << r.error().message();

    auto list =
        project::v1::ProjectServiceClient(bearer(r->token().access_token())).ListProjects({});
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->projects_size(), 1);
    EXPECT_EQ(list->projects(0).project().name(), "default");

    auto refused = project::v1::ProjectServiceClient(anonymous).ListProjects({});
    ASSERT_FALSE(refused);
    // Over the wire the client error reads as the code name, a colon, and the message.
    EXPECT_EQ(refused.error().message(), "unauthenticated: missing or invalid credentials");
}

TEST_F(PlatformServer, ApprovalPage) {
    // The query value decodes to <script>"x. The page must show it escaped and must never contain
    // a raw <script> tag.
    auto page = request("GET", "/device?user_code=%3Cscript%3E%22x");
    EXPECT_EQ(page.response.status, 200);
    EXPECT_NE(page.body.find("&lt;script&gt;&quot;x"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    // Paths are matched exactly, so "/devices" does not reach the approval page.
    EXPECT_EQ(request("GET", "/devices").response.status, 404);

    auto s = startDevice();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->verification_uri(), server->baseURL() + "/device");
    const std::string form = "user_code=" + s->user_code() + "&email=ann%40example.com";
    const std::string urlencoded = "application/x-www-form-urlencoded";

    // A wrong password gives 401 and leaves the code pending.
    auto wrong = request("POST", "/device", form + "&password=nope&action=approve", urlencoded);
    EXPECT_EQ(wrong.response.status, 401);
    EXPECT_NE(wrong.body.find("Invalid email or password"), std::string::npos);
    EXPECT_EQ(pollStatus(s->device_code()), "pending");

    auto ok =
        request("POST", "/device", form + "&password=ann-password&action=approve", urlencoded);
    EXPECT_EQ(ok.response.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("Signed in as ann@example.com"), std::string::npos);
    // Once approved, the code cannot be denied (400), and polling reports "complete".
    auto used = request("POST", "/device", form + "&password=ann-password&action=deny", urlencoded);
    EXPECT_EQ(used.response.status, 400);
    EXPECT_EQ(pollStatus(s->device_code()), "complete");
}

TEST_F(PlatformServer, DeviceHookApprovesDeniesAndCreatesAccounts) {
    auto s = startDevice();
    ASSERT_TRUE(s);
    // An unknown e-mail makes a new account, reported as is_new_user in both the hook reply and
    // the poll result.
    auto r =
        request("POST", "/__emulator/device/approve",
                nlohmann::json{{"user_code", s->user_code()}, {"email", "new@example.com"}}.dump());
    ASSERT_EQ(r.response.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["is_new_user"], true);
    auth::v1::PollDeviceAuthRequest poll;
    poll.set_device_code(s->device_code());
    auto done = auth::v1::AuthServiceClient(anonymous).PollDeviceAuth(poll);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->status(), "complete");
    EXPECT_TRUE(done->is_new_user());
    EXPECT_TRUE(done->user().has_github());
    EXPECT_EQ(done->user().email(), "new@example.com");

    auto d = startDevice();
    ASSERT_TRUE(d);
    r = request("POST", "/__emulator/device/approve",
                nlohmann::json{{"user_code", d->user_code()}, {"deny", true}}.dump());
    EXPECT_EQ(r.response.status, 200) << r.body;
    EXPECT_EQ(pollStatus(d->device_code()), "denied");

    // A failed approval leaves no account behind.
    r = request("POST", "/__emulator/device/approve",
                nlohmann::json{{"user_code", "ZZZZ-0000"}, {"email", "ghost@example.com"}}.dump());
    // An unknown code gives 404. The address is then still reported as new below, which shows the
    // failed call created no account.
    EXPECT_EQ(r.response.status, 404);
    auto again = startDevice();
    ASSERT_TRUE(again);
    r = request(
        "POST", "/__emulator/device/approve",
        nlohmann::json{{"user_code", again->user_code()}, {"email", "ghost@example.com"}}.dump());
    EXPECT_EQ(nlohmann::json::parse(r.body)["is_new_user"], true);
}

TEST_F(PlatformServer, ProjectHookAddsProjects) {
    auto r = request("POST", "/__emulator/projects",
                     nlohmann::json{{"email", "ann@example.com"}, {"name", "staging"}}.dump());
    ASSERT_EQ(r.response.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["name"], "staging");
    // The new project's ID is 36 characters, the same length as newUUID gives.
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);

    // An unknown owner gives 404; a body without fields gives 400.
    EXPECT_EQ(request("POST", "/__emulator/projects",
                      nlohmann::json{{"email", "nobody@example.com"}, {"name", "x"}}.dump())
                  .response.status,
              404);
    EXPECT_EQ(request("POST", "/__emulator/projects", "{}").response.status, 400);
}

TEST(PlatformHooks, AbsentWithoutTestHooks) {
    HttpServer server(HttpServerOptions{});
    ASSERT_TRUE(server.listen());
    connect::Router router;
    Settings s;
    s.fastPasswordHash = true;
    auto auth = registerPlatform(router, server, s, {});
    ASSERT_TRUE(auth);
    // With no hooks mounted and nullptr passed to the handler, both hook paths must answer 404.
    server.route("/", connectHandler(router, *auth, nullptr));
    ASSERT_TRUE(server.start());
    for (const char* path : {"/__emulator/projects", "/__emulator/device/approve"}) {
        net::Request r;
        r.method = "POST";
        r.url = server.baseURL() + path;
        r.body = "{}";
        auto got = net::fetch(r);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->response.status, 404) << path;
    }
    server.stop();
}

}  // namespace
}  // namespace vesk::emulator
