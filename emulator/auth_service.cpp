/*
 * Implements the emulator's authentication service over a SQL store. It migrates its own tables,
 * keeps one token-signing secret per state, and serves the auth.v1 calls for registration,
 * password login, refresh-token rotation, API keys and the device-code sign-in. AuthService::open
 * must run first: it creates the tables and the secret that every later signing and verification
 * uses. The handlers share insertUser, issueTokens and verifyPassword, while authenticate turns an
 * API key or a bearer access token into an Identity. Writes that span several rows run inside
 * store transactions, so a failure leaves no half-made user, token chain or device code.
 */
#include "emulator/auth_service.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "emulator/rpc_util.h"
#include "internal/connect/protocol.h"
#include "internal/util/ascii.h"

namespace vesk::emulator {

namespace {

// Schema steps handed to store.migrate under the name "auth", one element per step and applied in
// order; the second step adds the family column and gives every existing token a family equal to
// its own jti.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"sql(
    CREATE TABLE platform_secrets (
        name TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
    CREATE TABLE users (
        id TEXT PRIMARY KEY,
        email TEXT NOT NULL UNIQUE COLLATE NOCASE,
        password_hash TEXT,
        role TEXT NOT NULL DEFAULT 'user',
        is_active INTEGER NOT NULL DEFAULT 1,
        github_username TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE refresh_tokens (
        jti TEXT PRIMARY KEY,
        user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        exp INTEGER NOT NULL,
        revoked INTEGER NOT NULL DEFAULT 0
    );
    CREATE INDEX refresh_tokens_by_user ON refresh_tokens (user_id);
    CREATE TABLE api_keys (
        id TEXT PRIMARY KEY,
        user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        key_hash TEXT NOT NULL UNIQUE,
        key_prefix TEXT NOT NULL,
        is_active INTEGER NOT NULL DEFAULT 1,
        created_at INTEGER NOT NULL,
        last_used_at INTEGER
    );
    CREATE INDEX api_keys_by_user ON api_keys (user_id, created_at, id);
    CREATE TABLE device_codes (
        code_hash TEXT PRIMARY KEY,
        user_code TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL,
        user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
        is_new_user INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        expires_at INTEGER NOT NULL
    );
    )sql",
    // The refresh tokens of one sign-in form a family: each refresh hands its successor the
    // family, so a replayed token can end the whole session.
    R"sql(
    ALTER TABLE refresh_tokens ADD COLUMN family TEXT NOT NULL DEFAULT '';
    UPDATE refresh_tokens SET family = jti;
    CREATE INDEX refresh_tokens_by_family ON refresh_tokens (family);
    )sql",
};

// This column order fixes the indexes userFromRow reads: 0 id, 1 email, 2 role, 3 is_active, 4
// github_username, 5 created_at. checkPassword appends password_hash as index 6, so any new column
// has to keep these positions.
constexpr std::string_view kUserColumns = "id, email, role, is_active, github_username, created_at";

// Minimum length for Register and ChangePassword, counted in bytes; both error texts spell out the
// 8, so they change together with this value.
constexpr std::size_t kMinPasswordLength = 8;
// Upper bound on a trimmed API key name, in bytes, because it is compared with size().
constexpr std::size_t kMaxNameLength = 100;
// Every raw API key starts with this, and the stored key_prefix keeps it together with the first
// hex digits.
constexpr std::string_view kAPIKeyPrefix = "vk_";
// "vk_" and eight hex digits: enough to tell keys apart in a list, far too little to guess.
constexpr std::size_t kShownKeyChars = 11;

// Shorthand for the Connect unauthenticated error as an unexpected value, so any handler returning
// a Result can return it directly.
std::unexpected<Error> unauthenticated(std::string_view message) {
    return rpcFail(connect::kUnauthenticated, message);
}

// Loose check only: at most 254 bytes, exactly one '@' with text on both sides, and no space,
// control character or DEL. For example "a@b" passes, while "@b", "a@", "a@b@c" and "a b@c" fail.
bool validEmail(std::string_view email) {
    if (email.empty() || email.size() > 254) return false;
    auto at = email.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    // Bytes at or below 0x20 cover space and the ASCII controls; bytes above 0x7f, as in UTF-8
    // addresses, are accepted.
    return std::none_of(email.begin(), email.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7f;
    });
}

// Expects a row in kUserColumns order; is_active becomes a bool by testing for non-zero.
UserRecord userFromRow(const SqlRow& row) {
    return UserRecord{row.text(0),         row.text(1), row.text(2),
                      row.integer(3) != 0, row.text(4), row.integer(5)};
}

// Any stored role other than exactly "admin", unknown values included, maps to ROLE_USER.
auth::v1::Role roleOf(std::string_view role) {
    return role == "admin" ? auth::v1::ROLE_ADMIN : auth::v1::ROLE_USER;
}

// has_github is derived rather than stored: it is true whenever a GitHub username is present, and
// false for password accounts, which are created with an empty name.
void fillUser(const UserRecord& u, auth::v1::User& out) {
    out.set_id(u.id);
    out.set_email(u.email);
    out.set_role(roleOf(u.role));
    out.set_is_active(u.active);
    out.set_github_username(u.githubUsername);
    out.set_has_github(!u.githubUsername.empty());
    setTimestamp(out.mutable_created_at(), u.createdAt);
}

// Expects columns id, user_id, name, key_prefix, is_active, created_at, last_used_at in that
// order; last_used_at stays unset in the message until authenticate has recorded a use.
void fillAPIKey(const SqlRow& row, auth::v1::APIKey& out) {
    out.set_id(row.text(0));
    out.set_user_id(row.text(1));
    out.set_name(row.text(2));
    out.set_key_prefix(row.text(3));
    out.set_is_active(row.integer(4) != 0);
    setTimestamp(out.mutable_created_at(), row.integer(5));
    if (!row.isNull(6)) setTimestamp(out.mutable_last_used_at(), row.integer(6));
}

// "abcd1234", "ABCD-1234" and " abcd-1234 " all name the code "ABCD-1234".
std::string normalizeUserCode(std::string_view code) {
    // Keeps only letters and digits, upper-cased. The hyphen is put back after the fourth
    // character only when exactly eight remain, so input of any other length comes back
    // unhyphenated and matches no stored code, since every stored code has a hyphen.
    std::string out;
    for (char c : code) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) out.push_back(static_cast<char>(std::toupper(u)));
    }
    if (out.size() == 8) out.insert(4, "-");
    return out;
}

// Four consonants (no vowels, so no words) and four digits.
std::string newUserCode() {
    // Twenty letters; randombytes_uniform picks an index without modulo bias, which gives 20^4 ×
    // 10^4 = 1,600,000,000 possible codes.
    static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
    std::string code;
    for (int i = 0; i < 4; ++i)
        code.push_back(letters[randombytes_uniform(static_cast<uint32_t>(letters.size()))]);
    code.push_back('-');
    for (int i = 0; i < 4; ++i)
        code.push_back(static_cast<char>('0' + randombytes_uniform(10)));
    return code;
}

// Builds a lowercase handle from the part before '@' and turns every other character into '-':
// "Jane.Doe@x" gives "jane-doe".
std::string githubNameFor(std::string_view email) {
    std::string name;
    for (char c : email.substr(0, email.find('@'))) {
        auto u = static_cast<unsigned char>(c);
        name.push_back(std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-');
    }
    // Falls back to a fixed name when nothing precedes the '@'.
    return name.empty() ? "github-user" : name;
}

}  // namespace

// Matches on the trimmed address, and the email column's COLLATE NOCASE makes the comparison
// ignore letter case. A missing user comes back as an empty optional, not as an error.
Result<std::optional<UserRecord>> findUserByEmail(Store& store, std::string_view email) {
    auto row = store.queryOne(fmt::format("SELECT {} FROM users WHERE email = ?", kUserColumns),
                              {trimWhitespace(email)});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<UserRecord>();
    return std::optional<UserRecord>(userFromRow(**row));
}

// The order of steps matters. libsodium must be initialised before any hashing or random bytes,
// and the tables must exist before the secret row is written. The secret is read back instead of
// using the value just generated, because INSERT OR IGNORE keeps an existing one.
Result<std::unique_ptr<AuthService>> AuthService::open(Store& store, const Settings& settings) {
    if (sodium_init() < 0) return fail("libsodium could not start");
    if (auto r = store.migrate("auth", kMigrations); !r) return std::unexpected(r.error());
    // Made once per state, so tokens stay valid across restarts of a file-backed emulator.
    if (auto r = store.exec(
            "INSERT OR IGNORE INTO platform_secrets (name, value) VALUES ('jwt_secret', ?)",
            {randomHex(32)});
        !r)
        return std::unexpected(r.error());
    auto secret =
        store.queryOne("SELECT value FROM platform_secrets WHERE name = 'jwt_secret'", {});
    if (!secret) return std::unexpected(secret.error());
    // A missing row, or a value shorter than 32 characters, means the stored state cannot be used
    // for signing.
    if (!*secret || (**secret).text(0).size() < 32) return fail("state: token secret missing");
    return std::unique_ptr<AuthService>(new AuthService(store, settings, (**secret).text(0)));
}

// Exact, case-sensitive match against the full procedure path; adding an entry also means raising
// the array size of 8.
bool AuthService::isPublic(std::string_view procedure) {
    static constexpr std::array<std::string_view, 8> kPublic = {
        "/auth.v1.AuthService/Login",
        "/auth.v1.AuthService/Register",
        "/auth.v1.AuthService/RefreshToken",
        "/auth.v1.AuthService/ValidateToken",
        "/auth.v1.AuthService/StartDeviceAuth",
        "/auth.v1.AuthService/PollDeviceAuth",
        "/auth.v1.AuthService/GetGitHubAuthURL",
        "/auth.v1.AuthService/GitHubCallback",
    };
    return std::find(kPublic.begin(), kPublic.end(), procedure) != kPublic.end();
}

// Whole seconds since the epoch from the settings clock. This is the unit of JWT iat/exp and of
// refresh_tokens.exp, while the other tables store microseconds from unixMicros.
int64_t AuthService::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(settings_.now().time_since_epoch())
        .count();
}

// fastPasswordHash swaps libsodium's interactive cost limits for its minimum ones. Hashes made
// either way still verify, because the encoded string records its own parameters.
Result<std::string> AuthService::hashPassword(std::string_view password) const {
    const bool fast = settings_.fastPasswordHash;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(),
                          fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) !=
        0)
        return fail("password hashing ran out of memory");
    return std::string(out);
}

// A missing hash, meaning an unknown user or an account without a password, still costs one
// verification against a dummy hash made once per service. The response time therefore does not
// show whether the account exists; the dummy result is ignored and false is returned.
bool AuthService::verifyPassword(const std::optional<std::string>& hash,
                                 std::string_view password) const {
    if (!hash) {
        // call_once makes concurrent first callers wait for a single hash. If that hashing fails,
        // dummyHash_ stays empty and later calls skip the dummy work.
        std::call_once(dummyOnce_, [this] {
            auto h = hashPassword(randomHex(16));
            if (h) dummyHash_ = *h;
        });
        if (!dummyHash_.empty()) {
            int spent =
                crypto_pwhash_str_verify(dummyHash_.c_str(), password.data(), password.size());
            (void)spent;
        }
        return false;
    }
    // Zero from crypto_pwhash_str_verify means a match; any other value, a malformed stored hash
    // included, counts as a failed check.
    return crypto_pwhash_str_verify(hash->c_str(), password.data(), password.size()) == 0;
}

// Looks up by exact id and reports absence as an empty optional, so each caller chooses between
// NotFound and Unauthenticated.
Result<std::optional<UserRecord>> AuthService::userByID(std::string_view id) {
    auto row =
        store_.queryOne(fmt::format("SELECT {} FROM users WHERE id = ?", kUserColumns), {id});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<UserRecord>();
    return std::optional<UserRecord>(userFromRow(**row));
}

// Creates the user and its default project in one transaction, so a failed project leaves no user
// behind. createdAt is in microseconds and is used for both the created and the updated time.
Result<UserRecord> AuthService::insertUser(std::string_view email,
                                           const std::optional<std::string>& passwordHash,
                                           std::string_view githubUsername) {
    UserRecord user{newUUID(), std::string(email),          "user",
                    true,      std::string(githubUsername), unixMicros(settings_.now())};
    return store_.transaction([&]() -> Result<UserRecord> {
        auto r = store_.exec(
            "INSERT INTO users (id, email, password_hash, role, is_active, github_username, "
            "created_at, updated_at) VALUES (?, ?, ?, 'user', 1, ?, ?, ?)",
            {user.id, user.email, passwordHash, user.githubUsername, user.createdAt,
             user.createdAt});
        if (!r) {
            // The UNIQUE, NOCASE email column turns a duplicate address, even one differing only
            // in case, into a constraint error, which is reported as AlreadyExists.
            if (r.error().kind() == kConstraintError)
                return rpcFail(connect::kAlreadyExists, "a user with this email already exists");
            return std::unexpected(r.error());
        }
        auto project =
            createProject(store_, settings_, user.id, kDefaultProjectName, "Default project");
        if (!project) return std::unexpected(project.error());
        return user;
    });
}

// An empty family starts a new one named after this refresh token's jti, while RefreshToken passes
// in the old token's family to keep the chain linked. Both tokens share subject, email, role,
// issuer and iat; the refresh token differs only in type, lifetime and its own jti.
Result<auth::v1::TokenResponse> AuthService::issueTokens(const UserRecord& user,
                                                         std::string family) {
    const int64_t now = nowSeconds();
    const int64_t accessLifetime = settings_.accessTokenLifetime.count();
    JwtClaims access{user.id, user.email,           user.role, "access", std::string(kTokenIssuer),
                     now,     now + accessLifetime, newUUID()};
    JwtClaims refresh = access;
    refresh.type = "refresh";
    refresh.exp = now + settings_.refreshTokenLifetime.count();
    refresh.jti = newUUID();
    if (family.empty()) family = refresh.jti;
    // Only the refresh token is recorded. Access tokens are checked by signature and expiry alone,
    // plus the user lookup in authenticate.
    auto stored = store_.transaction([&]() -> Result<void> {
        // Tokens past their expiry can never be used again; keep the table small.
        if (auto r = store_.exec("DELETE FROM refresh_tokens WHERE user_id = ? AND exp <= ?",
                                 {user.id, now});
            !r)
            return std::unexpected(r.error());
        auto r = store_.exec(
            "INSERT INTO refresh_tokens (jti, user_id, exp, revoked, family) VALUES (?, ?, ?, 0, "
            "?)",
            {refresh.jti, user.id, refresh.exp, family});
        if (!r) return std::unexpected(r.error());
        return {};
    });
    if (!stored) return std::unexpected(stored.error());

    auth::v1::TokenResponse t;
    t.set_access_token(signJwt(access, secret_));
    t.set_token_type("Bearer");
    // expires_in is the access lifetime in seconds, the same unit used for exp above.
    t.set_expires_in(accessLifetime);
    t.set_user_id(user.id);
    t.set_email(user.email);
    t.set_role(roleOf(user.role));
    t.set_refresh_token(signJwt(refresh, secret_));
    return t;
}

// A non-blank X-Api-Key header takes precedence: the Authorization header is then never read, and
// a bad key fails the request even when a valid bearer token is also sent.
Result<Identity> AuthService::authenticate(const net::Headers& headers) {
    const std::string apiKey = headers.get("X-Api-Key");
    if (std::string_view key = trimWhitespace(apiKey); !key.empty()) {
        // Only the SHA-256 of a key is stored, so the presented key is hashed for the lookup; both
        // the key and its owner must be active.
        const std::string hash = sha256Hex(key);
        auto row = store_.queryOne(
            "SELECT k.id, k.key_hash, u.id, u.email FROM api_keys k JOIN users u ON u.id = "
            "k.user_id WHERE k.key_hash = ? AND k.is_active = 1 AND u.is_active = 1",
            {hash});
        if (!row) return internalFail(row.error());
        // The lookup already matched the hash; comparing again without an early exit keeps
        // the decision itself free of timing differences.
        if (!*row || !constantTimeEqual((**row).text(1), hash))
            return unauthenticated("invalid API key");
        // Recording the use is part of authentication, so if this write fails the whole request
        // fails.
        if (auto r = store_.exec("UPDATE api_keys SET last_used_at = ? WHERE id = ?",
                                 {unixMicros(settings_.now()), (**row).text(0)});
            !r)
            return internalFail(r.error());
        return Identity{(**row).text(2), (**row).text(3)};
    }

    std::string authorization = headers.get("Authorization");
    std::string_view value = trimWhitespace(authorization);
    // The scheme, with its trailing space, is matched ignoring case: "Bearer abc" yields the token
    // "abc". A bare "Bearer " trims to six characters, fails the length check and falls through to
    // the final error.
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() > kScheme.size() && startsWithIgnoreCase(value, kScheme)) {
        auto claims = verifyJwt(trimWhitespace(value.substr(kScheme.size())), secret_, "access",
                                nowSeconds());
        if (!claims) return unauthenticated(claims.error().message());
        // A valid signature is not enough: the account must still exist and be active, so
        // deactivating it takes effect before its tokens expire.
        auto user = userByID(claims->sub);
        if (!user) return internalFail(user.error());
        if (!*user || !(*user)->active) return unauthenticated("user not found or inactive");
        return Identity{(*user)->id, (*user)->email};
    }
    return unauthenticated("missing or invalid credentials");
}

// Adds or updates an account. An existing address only gets the new password, and a new one
// becomes a user with a default project. The hash is computed before the transaction starts, so
// the slow hashing does not happen while the transaction is open.
Result<std::string> AuthService::seedUser(std::string_view email, std::string_view password) {
    email = trimWhitespace(email);
    if (!validEmail(email)) return failf("invalid email address \"{}\"", email);
    if (password.empty()) return failf("empty password for {}", email);
    auto hash = hashPassword(password);
    if (!hash) return std::unexpected(hash.error());
    return store_.transaction([&]() -> Result<std::string> {
        auto existing = findUserByEmail(store_, email);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) {
            auto r = store_.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                                 {*hash, unixMicros(settings_.now()), (*existing)->id});
            if (!r) return std::unexpected(r.error());
            return (*existing)->id;
        }
        auto user = insertUser(email, *hash, "");
        if (!user) return std::unexpected(user.error());
        return user->id;
    });
}

// A wrong password, an unknown address, a password-less account and an inactive account all get
// the same message, so the reply does not reveal which check failed.
Result<UserRecord> AuthService::checkPassword(std::string_view email, std::string_view password) {
    auto row = store_.queryOne(
        fmt::format("SELECT {}, password_hash FROM users WHERE email = ?", kUserColumns),
        {trimWhitespace(email)});
    if (!row) return internalFail(row.error());
    std::optional<std::string> hash;
    if (*row && !(**row).isNull(6)) hash = (**row).text(6);
    // Always verify, so unknown e-mails cost as much time as wrong passwords.
    bool ok = verifyPassword(hash, password);
    // Verification runs before the active check, so an inactive account costs the same time as an
    // active one.
    if (!ok || !*row || (**row).integer(3) == 0)
        return unauthenticated("invalid email or password");
    return userFromRow(**row);
}

// Accounts made through GitHub have no password hash, so password login always fails for them;
// their GitHub name is derived from the address.
Result<UserRecord> AuthService::createGitHubUser(std::string_view email) {
    email = trimWhitespace(email);
    if (!validEmail(email)) return rpcFail(connect::kInvalidArgument, "invalid email address");
    return insertUser(email, std::nullopt, githubNameFor(email));
}

// The update matches only a pending, unexpired code, which also makes approval one-shot. When no
// row changes, a second read tells the caller whether the code is unknown, used or expired. Expiry
// is compared in microseconds, the unit StartDeviceAuth stores.
Result<void> AuthService::approveDevice(std::string_view userCode, const UserRecord& user,
                                        bool isNewUser) {
    const std::string code = normalizeUserCode(userCode);
    const int64_t now = unixMicros(settings_.now());
    auto n = store_.exec(
        "UPDATE device_codes SET status = 'approved', user_id = ?, is_new_user = ? "
        "WHERE user_code = ? AND status = 'pending' AND expires_at > ?",
        {user.id, isNewUser, code, now});
    if (!n) return internalFail(n.error());
    if (*n == 1) return {};
    auto row = store_.queryOne("SELECT status FROM device_codes WHERE user_code = ?", {code});
    if (!row) return internalFail(row.error());
    if (!*row) return rpcFail(connect::kNotFound, "unknown code");
    if ((**row).text(0) != "pending")
        return rpcFail(connect::kFailedPrecondition, "this code has already been used");
    // Still pending but not updated means expires_at is at or before now.
    return rpcFail(connect::kFailedPrecondition, "this code has expired");
}

// Works like approveDevice: only a pending, unexpired code can be denied, and the same follow-up
// read explains a refusal.
Result<void> AuthService::denyDevice(std::string_view userCode) {
    const std::string code = normalizeUserCode(userCode);
    const int64_t now = unixMicros(settings_.now());
    auto n = store_.exec(
        "UPDATE device_codes SET status = 'denied' "
        "WHERE user_code = ? AND status = 'pending' AND expires_at > ?",
        {code, now});
    if (!n) return internalFail(n.error());
    if (*n == 1) return {};
    auto row = store_.queryOne("SELECT status FROM device_codes WHERE user_code = ?", {code});
    if (!row) return internalFail(row.error());
    if (!*row) return rpcFail(connect::kNotFound, "unknown code");
    if ((**row).text(0) != "pending")
        return rpcFail(connect::kFailedPrecondition, "this code has already been used");
    return rpcFail(connect::kFailedPrecondition, "this code has expired");
}

Result<auth::v1::RegisterResponse> AuthService::Register(connect::CallContext&,
                                                         const auth::v1::RegisterRequest& req) {
    // Whoever reaches the port could otherwise make an account and run code here.
    if (!registrationOpen_)
        return rpcFail(connect::kPermissionDenied,
                       "sign-up is disabled: start the emulator with --allow-registration, or "
                       "add accounts with --user EMAIL:PASSWORD");
    // All checks run before hashing, so a malformed request costs no hashing work; the password
    // length counts bytes, not characters.
    std::string_view email = trimWhitespace(req.email());
    if (!validEmail(email)) return rpcFail(connect::kInvalidArgument, "invalid email address");
    if (req.password().size() < kMinPasswordLength)
        return rpcFail(connect::kInvalidArgument, "password must be at least 8 characters");
    auto hash = hashPassword(req.password());
    if (!hash) return internalFail(hash.error());
    auto user = insertUser(email, *hash, "");
    // Errors from insertUser go through asRPC rather than internalFail, because they include the
    // AlreadyExists reply for a taken address.
    if (!user) return asRPC(user.error());
    auto token = issueTokens(*user);
    if (!token) return internalFail(token.error());
    auth::v1::RegisterResponse resp;
    *resp.mutable_token() = std::move(*token);
    fillUser(*user, *resp.mutable_user());
    return resp;
}

Result<auth::v1::LoginResponse> AuthService::Login(connect::CallContext&,
                                                   const auth::v1::LoginRequest& req) {
    // Errors from checkPassword are already RPC errors and pass through unchanged.
    auto user = checkPassword(req.email(), req.password());
    if (!user) return std::unexpected(user.error());
    auto token = issueTokens(*user);
    if (!token) return internalFail(token.error());
    auth::v1::LoginResponse resp;
    *resp.mutable_token() = std::move(*token);
    fillUser(*user, *resp.mutable_user());
    return resp;
}

Result<auth::v1::LogoutResponse> AuthService::Logout(connect::CallContext& ctx,
                                                     const auth::v1::LogoutRequest&) {
    // Revokes every refresh token of the caller, so all sessions end and not only the calling one;
    // access tokens already issued stay valid until they expire.
    auto r = store_.exec("UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?", {ctx.userID});
    if (!r) return internalFail(r.error());
    auth::v1::LogoutResponse resp;
    resp.set_success(true);
    return resp;
}

Result<auth::v1::RefreshTokenResponse> AuthService::RefreshToken(
    connect::CallContext&, const auth::v1::RefreshTokenRequest& req) {
    // The expired case is recognised by the exact message verifyJwt gives for it; any other
    // failure is reported as invalid.
    auto claims = verifyJwt(req.refresh_token(), secret_, "refresh", nowSeconds());
    if (!claims)
        return unauthenticated(claims.error().message() == "token expired"
                                   ? "refresh token expired"
                                   : "invalid refresh token");
    bool replayed = false;
    // The lookup and revocation of the presented token run in one transaction, and any refusal
    // there sets replayed.
    auto token = store_.transaction([&]() -> Result<auth::v1::TokenResponse> {
        auto family = store_.queryOne(
            "SELECT family FROM refresh_tokens WHERE jti = ? AND user_id = ? AND revoked = 0",
            {claims->jti, claims->sub});
        if (!family) return internalFail(family.error());
        // Only one refresh can use a token: the one whose update finds it unrevoked.
        auto n = store_.exec(
            "UPDATE refresh_tokens SET revoked = 1 WHERE jti = ? AND user_id = ? AND revoked = 0",
            {claims->jti, claims->sub});
        if (!n) return internalFail(n.error());
        // An unknown jti, one already revoked, and one that a concurrent refresh revoked first all
        // count as a replay.
        if (!*family || *n != 1) {
            replayed = true;
            return unauthenticated("refresh token revoked");
        }
        auto user = userByID(claims->sub);
        if (!user) return internalFail(user.error());
        if (!*user || !(*user)->active) return unauthenticated("user not found or inactive");
        // The successor inherits the family, which links it to every earlier token of the same
        // sign-in.
        auto t = issueTokens(**user, (**family).text(0));
        if (!t) return internalFail(t.error());
        return t;
    });
    // A used token coming back means it was copied: whoever holds its successor may be the
    // thief or the owner, so the whole sign-in ends and the owner signs in again.
    if (replayed)
        if (auto r = store_.exec(
                "UPDATE refresh_tokens SET revoked = 1 WHERE family = (SELECT family FROM "
                "refresh_tokens WHERE jti = ? AND user_id = ?)",
                {claims->jti, claims->sub});
            !r)
            return internalFail(r.error());
    // The transaction's result is checked only after the family revocation, so a replay ends the
    // session even though the caller gets an error back.
    if (!token) return asRPC(token.error());
    auth::v1::RefreshTokenResponse resp;
    *resp.mutable_token() = std::move(*token);
    return resp;
}

// An invalid token is a normal reply with valid unset, not an error; only a store failure becomes
// an RPC error. Deleted or deactivated users also count as invalid.
Result<auth::v1::ValidateTokenResponse> AuthService::ValidateToken(
    connect::CallContext&, const auth::v1::ValidateTokenRequest& req) {
    auth::v1::ValidateTokenResponse resp;
    auto claims = verifyJwt(req.token(), secret_, "access", nowSeconds());
    if (!claims) return resp;
    auto user = userByID(claims->sub);
    if (!user) return internalFail(user.error());
    if (!*user || !(*user)->active) return resp;
    resp.set_valid(true);
    resp.set_user_id((*user)->id);
    resp.set_email((*user)->email);
    resp.set_role(roleOf((*user)->role));
    return resp;
}

// A user deleted after authenticating gets NotFound.
Result<auth::v1::GetMeResponse> AuthService::GetMe(connect::CallContext& ctx,
                                                   const auth::v1::GetMeRequest&) {
    auto user = userByID(ctx.userID);
    if (!user) return internalFail(user.error());
    if (!*user) return rpcFail(connect::kNotFound, "user not found");
    auth::v1::GetMeResponse resp;
    fillUser(**user, *resp.mutable_user());
    return resp;
}

// Only a present email field is changed. The profile is read back afterwards so the reply shows
// the stored values. An address held by another account, in any letter case, gives AlreadyExists.
Result<auth::v1::UpdateProfileResponse> AuthService::UpdateProfile(
    connect::CallContext& ctx, const auth::v1::UpdateProfileRequest& req) {
    if (req.has_email()) {
        std::string_view email = trimWhitespace(req.email());
        if (!validEmail(email)) return rpcFail(connect::kInvalidArgument, "invalid email address");
        auto r = store_.exec("UPDATE users SET email = ?, updated_at = ? WHERE id = ?",
                             {email, unixMicros(settings_.now()), ctx.userID});
        if (!r) {
            if (r.error().kind() == kConstraintError)
                return rpcFail(connect::kAlreadyExists, "email already in use");
            return internalFail(r.error());
        }
    }
    auto user = userByID(ctx.userID);
    if (!user) return internalFail(user.error());
    if (!*user) return rpcFail(connect::kNotFound, "user not found");
    auth::v1::UpdateProfileResponse resp;
    fillUser(**user, *resp.mutable_user());
    return resp;
}

// The current password goes through the same constant-cost check as login, so a password-less
// account always fails here.
Result<auth::v1::ChangePasswordResponse> AuthService::ChangePassword(
    connect::CallContext& ctx, const auth::v1::ChangePasswordRequest& req) {
    auto row = store_.queryOne("SELECT password_hash FROM users WHERE id = ?", {ctx.userID});
    if (!row) return internalFail(row.error());
    std::optional<std::string> hash;
    if (*row && !(**row).isNull(0)) hash = (**row).text(0);
    if (!verifyPassword(hash, req.current_password()))
        return rpcFail(connect::kInvalidArgument, "current password is incorrect");
    // The new password is checked only after the current one has been verified.
    if (req.new_password().size() < kMinPasswordLength)
        return rpcFail(connect::kInvalidArgument, "new password must be at least 8 characters");
    auto newHash = hashPassword(req.new_password());
    if (!newHash) return internalFail(newHash.error());
    // Both writes commit together; if revoking the sessions fails, the old password stays in
    // place.
    auto done = store_.transaction([&]() -> Result<void> {
        auto r = store_.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                             {*newHash, unixMicros(settings_.now()), ctx.userID});
        if (!r) return std::unexpected(r.error());
        // Sessions started with the old password end with it.
        r = store_.exec("UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?", {ctx.userID});
        if (!r) return std::unexpected(r.error());
        return {};
    });
    if (!done) return internalFail(done.error());
    auth::v1::ChangePasswordResponse resp;
    resp.set_success(true);
    return resp;
}

// Only the key's SHA-256 and its first kShownKeyChars characters are stored. The raw key appears
// once, in this reply, and cannot be recovered later.
Result<auth::v1::CreateAPIKeyResponse> AuthService::CreateAPIKey(
    connect::CallContext& ctx, const auth::v1::CreateAPIKeyRequest& req) {
    std::string_view name = trimWhitespace(req.name());
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "name is required");
    if (name.size() > kMaxNameLength)
        return rpcFail(connect::kInvalidArgument, "name must be at most 100 characters");
    // The fixed prefix makes keys recognisable, and randomHex supplies the secret part.
    const std::string raw = std::string(kAPIKeyPrefix) + randomHex(32);
    const std::string id = newUUID();
    const int64_t now = unixMicros(settings_.now());
    auto r = store_.exec(
        "INSERT INTO api_keys (id, user_id, name, key_hash, key_prefix, is_active, created_at) "
        "VALUES (?, ?, ?, ?, ?, 1, ?)",
        {id, ctx.userID, name, sha256Hex(raw), raw.substr(0, kShownKeyChars), now});
    if (!r) return internalFail(r.error());
    // Read back so that the reply carries exactly the stored fields, in the column order
    // fillAPIKey expects.
    auto row = store_.queryOne(
        "SELECT id, user_id, name, key_prefix, is_active, created_at, last_used_at FROM api_keys "
        "WHERE id = ?",
        {id});
    // A read error and a missing row both become Internal, and the store error's detail is
    // dropped.
    if (!row || !*row) return rpcFail(connect::kInternal, "API key vanished");
    auth::v1::CreateAPIKeyResponse resp;
    fillAPIKey(**row, *resp.mutable_api_key());
    resp.set_raw_key(raw);
    return resp;
}

Result<auth::v1::ListAPIKeysResponse> AuthService::ListAPIKeys(
    connect::CallContext& ctx, const auth::v1::ListAPIKeysRequest&) {
    // Ordered by creation time with id as tie-breaker, matching the api_keys_by_user index;
    // inactive keys are listed too.
    auto rows = store_.query(
        "SELECT id, user_id, name, key_prefix, is_active, created_at, last_used_at FROM api_keys "
        "WHERE user_id = ? ORDER BY created_at, id",
        {ctx.userID});
    if (!rows) return internalFail(rows.error());
    auth::v1::ListAPIKeysResponse resp;
    for (const SqlRow& row : *rows)
        fillAPIKey(row, *resp.add_api_keys());
    return resp;
}

Result<auth::v1::DeleteAPIKeyResponse> AuthService::DeleteAPIKey(
    connect::CallContext& ctx, const auth::v1::DeleteAPIKeyRequest& req) {
    // Another user's key answers like a missing one.
    auto n =
        store_.exec("DELETE FROM api_keys WHERE id = ? AND user_id = ?", {req.id(), ctx.userID});
    if (!n) return internalFail(n.error());
    if (*n == 0) return rpcFail(connect::kNotFound, "API key not found");
    auth::v1::DeleteAPIKeyResponse resp;
    resp.set_success(true);
    return resp;
}

// The client keeps the random device code and only its SHA-256 is stored, while the short user
// code is what a person types at the verification address. Times are stored in microseconds, and
// the lifetime and poll interval are sent back in seconds.
Result<auth::v1::StartDeviceAuthResponse> AuthService::StartDeviceAuth(
    connect::CallContext&, const auth::v1::StartDeviceAuthRequest&) {
    const int64_t now = unixMicros(settings_.now());
    const int64_t lifetime = settings_.deviceCodeLifetime.count();
    const std::string deviceCode = randomHex(32);
    // Codes that ran out a day ago are of no use even for telling "expired" apart.
    if (auto r = store_.exec("DELETE FROM device_codes WHERE expires_at < ?",
                             {now - int64_t{86400} * 1000000});
        !r)
        return internalFail(r.error());
    std::string userCode;
    // Makes up to eleven inserts (attempts 0 through 10) while a user code collides with an
    // existing one; any other error, or an eleventh collision, fails the call.
    for (int attempt = 0;; ++attempt) {
        userCode = newUserCode();
        // expires_at = now + lifetime × 1000000: with a 600-second lifetime, a code made at t
        // microseconds expires at t + 600,000,000.
        auto r = store_.exec(
            "INSERT INTO device_codes (code_hash, user_code, status, is_new_user, created_at, "
            "expires_at) VALUES (?, ?, 'pending', 0, ?, ?)",
            {sha256Hex(deviceCode), userCode, now, now + lifetime * 1000000});
        if (r) break;
        // A user code that is already taken: draw another.
        if (r.error().kind() != kConstraintError || attempt == 10) return internalFail(r.error());
    }
    auth::v1::StartDeviceAuthResponse resp;
    resp.set_device_code(deviceCode);
    resp.set_user_code(userCode);
    resp.set_verification_uri(settings_.publicBaseURL + "/device");
    // Narrowed to int32 because the message fields are 32-bit.
    resp.set_expires_in(static_cast<int32_t>(lifetime));
    resp.set_interval(static_cast<int32_t>(settings_.devicePollInterval.count()));
    return resp;
}

// A poll reports pending, expired or denied without changing anything. An approved code is deleted
// in the same transaction that issues its tokens, so a second poll finds no code and gets
// NotFound.
Result<auth::v1::PollDeviceAuthResponse> AuthService::PollDeviceAuth(
    connect::CallContext&, const auth::v1::PollDeviceAuthRequest& req) {
    if (req.device_code().empty())
        return rpcFail(connect::kInvalidArgument, "device_code is required");
    const std::string codeHash = sha256Hex(req.device_code());
    auth::v1::PollDeviceAuthResponse resp;
    auto outcome = store_.transaction([&]() -> Result<void> {
        auto row = store_.queryOne(
            "SELECT status, user_id, is_new_user, expires_at FROM device_codes WHERE code_hash = ?",
            {codeHash});
        if (!row) return internalFail(row.error());
        if (!*row) return rpcFail(connect::kNotFound, "device code not found");
        const std::string status = (**row).text(0);
        if (status == "denied") {
            resp.set_status("denied");
            return {};
        }
        // A pending code past expires_at reports expired; its row stays until StartDeviceAuth
        // prunes it a day later.
        if (status != "approved") {
            resp.set_status((**row).integer(3) <= unixMicros(settings_.now()) ? "expired"
                                                                              : "pending");
            return {};
        }
        // Tokens are handed out once: the code is gone afterwards.
        auto n = store_.exec("DELETE FROM device_codes WHERE code_hash = ?", {codeHash});
        if (!n) return internalFail(n.error());
        // user_id was set by approveDevice; a user deactivated or removed since the approval is
        // refused.
        auto user = userByID((**row).text(1));
        if (!user) return internalFail(user.error());
        if (!*user || !(*user)->active) return unauthenticated("user not found or inactive");
        auto token = issueTokens(**user);
        if (!token) return internalFail(token.error());
        resp.set_completed(true);
        resp.set_status("complete");
        *resp.mutable_token() = std::move(*token);
        fillUser(**user, *resp.mutable_user());
        // is_new_user, stored by approveDevice, tells the client whether approving also created
        // the account.
        resp.set_is_new_user((**row).integer(2) != 0);
        return {};
    });
    if (!outcome) return asRPC(outcome.error());
    return resp;
}

}  // namespace vesk::emulator
