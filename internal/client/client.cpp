/*
 * Decodes the payload of a JWT to tell when a token is close to expiry, and attaches credentials
 * to calls through AuthInterceptor. beforeCall first may refresh the access token and then sets
 * the header from the configuration, so a refreshed token already serves the call that caused the
 * refresh. The refresh runs at most once per interceptor under mu, writes both new tokens into the
 * shared Config and then calls onRefreshed. Each get*Client function builds its client with a new
 * interceptor of its own.
 */
#include "internal/client/client.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/v1/service.connect.h"
#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "network/v1/service.connect.h"
#include "project/v1/service.connect.h"
#include "storage/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::client {

int64_t systemNow() {
    using namespace std::chrono;
    // Whole seconds, truncated, in the same unit as the exp claim it is compared with.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Base64url with padding required (RFC 4648 section 5).
Result<std::string> decodeBase64URL(const std::string& in) {
    // The URL-safe alphabet puts '-' and '_' at 62 and 63; '+', '/' and '=' map to -1 here.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A length that is not a multiple of four is rejected, with the offset reported as the length
    // itself.
    if (in.size() % 4 != 0)
        return fail("illegal base64 data at input byte " + std::to_string(in.size()));
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only at the very end, and at most two characters of it.
                if (i + 4 != in.size() || k < 2)
                    return failf("illegal base64 data at input byte {}",
                                 i + static_cast<std::size_t>(k));
                v[k] = 0;
                ++pad;
                continue;
            }
            // pad > 0 rejects a data character after padding, as in "AB=C"; the value is stored
            // only when pad is zero.
            if (pad > 0 || (v[k] = value(c)) < 0)
                return failf("illegal base64 data at input byte {}",
                             i + static_cast<std::size_t>(k));
        }
        // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, giving 0x4D616E, the bytes
        // "Man".
        uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        // One '=' drops the last byte and two drop the last two, so "TQ==" gives a single byte.
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

Result<void> readString(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    // A missing or null key leaves out unchanged, so the claim keeps its empty or zero default.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
        return failf("json: cannot unmarshal {} into field {} of type string", it->type_name(),
                     key);
    out = it->get<std::string>();
    return {};
}

Result<void> readInt(const nlohmann::json& j, const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    // Numbers beyond the signed 64-bit range are as wrong as text: they must not wrap.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return failf("json: cannot unmarshal number {} into field {} of type int64", it->dump(),
                     key);
    // Values that fit in int64 pass here whether stored signed or unsigned; a float such as 1.5 is
    // no integer and falls to the error below.
    if (it->is_number_integer()) {
        out = it->get<int64_t>();
        return {};
    }
    return failf("json: cannot unmarshal {} into field {} of type int64", it->type_name(), key);
}

}  // namespace

Result<std::optional<JWTClaims>> parseJWTClaims(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // When no dot is left, dot is npos and substr takes the rest; the count of parts is always
        // the count of dots plus one.
        auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Any other count of parts means no claims and no error; isTokenExpired counts that as
    // expired.
    if (parts.size() != 3) return std::optional<JWTClaims>{};
    std::string payload = parts[1];
    // The segment arrives without padding, and the decoder needs a multiple of four: length 10
    // becomes 12. A length of 4n+1 gets three '=' and is then rejected.
    while (payload.size() % 4 != 0)
        payload += '=';
    auto bytes = decodeBase64URL(payload);
    if (!bytes) return std::unexpected(bytes.error());
    // Parsing without exceptions yields a discarded value on invalid JSON instead of throwing.
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded()) return fail("invalid character in token payload");
    if (!j.is_object()) return failf("json: cannot unmarshal {} into claims", j.type_name());
    JWTClaims c;
    // Every read runs before any result is checked, and the first failure in this order is
    // returned.
    for (auto r : {readString(j, "sub", c.Sub), readString(j, "email", c.Email),
                   readString(j, "role", c.Role), readString(j, "type", c.Type),
                   readString(j, "iss", c.Iss), readInt(j, "exp", c.Exp), readInt(j, "iat", c.Iat)})
        if (!r) return std::unexpected(r.error());
    return std::optional<JWTClaims>(c);
}

bool isTokenExpired(const std::string& token, int64_t now) {
    if (token.empty()) return true;
    auto claims = parseJWTClaims(token);
    // A decode error or a token without three parts counts as expired, and so does a token without
    // exp, since Exp stays 0.
    if (!claims || !*claims) return true;
    // An expiry so far in the past that subtracting the margin overflows is long gone.
    int64_t deadline;
    // A 60-second margin: exp 1000 gives deadline 940, expired at now 950 but not at 940, as the
    // test is strict.
    if (__builtin_sub_overflow((*claims)->Exp, 60, &deadline)) return true;
    return deadline < now;
}

AuthInterceptor::AuthInterceptor(config::Config* config, TokensRefreshed onRefreshed, Clock clock,
                                 std::shared_ptr<net::ConnectionPool> pool)
    : config(config),
      onRefreshed_(std::move(onRefreshed)),
      clock_(std::move(clock)),
      pool_(std::move(pool)) {}

void AuthInterceptor::beforeCall(std::string_view procedure, net::Headers& headers) {
    // No procedure whose name contains "AuthService" triggers a refresh, but each call still gets
    // the header, added after the refresh so it carries the newest token.
    if (procedure.find("AuthService") == std::string_view::npos) maybeRefreshToken();
    addAuth(headers);
}

void AuthInterceptor::addAuth(net::Headers& headers) const {
    if (!config) return;
    // An API key wins over a bearer token; with neither, no header is set.
    if (!config->Auth.APIKey.empty()) {
        headers.set("X-Api-Key", config->Auth.APIKey);
    } else if (!config->Auth.AccessToken.empty()) {
        headers.set("Authorization", "Bearer " + config->Auth.AccessToken);
    }
}

void AuthInterceptor::maybeRefreshToken() {
    std::lock_guard<std::mutex> lock(mu);
    // The lock is held through the whole refresh RPC, so concurrent calls wait and then find the
    // new token in the configuration.
    if (!config || !config->Auth.APIKey.empty() || config->Auth.RefreshToken.empty()) return;
    int64_t now = clock_();
    // A valid access token does not use up the single attempt; once refreshed is set it is never
    // reset.
    if (!isTokenExpired(config->Auth.AccessToken, now) || refreshed) return;
    refreshed = true;
    // refreshed is already set, so an expired refresh token also spends the one attempt.
    if (isTokenExpired(config->Auth.RefreshToken, now)) return;

    // This client has no interceptors, so the refresh call sends no credentials and does not
    // re-enter beforeCall, which would try to lock mu again.
    auto connection = std::make_shared<connect::Client>(
        config->GetServiceEndpoint("auth"), std::vector<std::shared_ptr<connect::Interceptor>>{},
        pool_);
    connection->setDeadline(deadline_);
    auth::v1::AuthServiceClient auth(connection);
    auth::v1::RefreshTokenRequest req;
    req.set_refresh_token(config->Auth.RefreshToken);
    auto reply = auth.RefreshToken(req);
    // A failed refresh is silent: the call goes on with the old token and the server decides.
    if (!reply || !reply->has_token()) return;
    // Both tokens are replaced in the shared configuration, which addAuth then reads.
    config->Auth.AccessToken = reply->token().access_token();
    config->Auth.RefreshToken = reply->token().refresh_token();
    // Runs only after a successful refresh, never after one that failed or was skipped.
    if (onRefreshed_) onRefreshed_();
}

void AuthInterceptor::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(mu);
    deadline_ = deadline;
}

std::vector<std::shared_ptr<connect::Interceptor>> ConnectOptions(config::Config& cfg,
                                                                  TokensRefreshed onRefreshed) {
    // Uses the default clock and no pool, so each client's refresh opens its own connection.
    return {std::make_shared<AuthInterceptor>(&cfg, std::move(onRefreshed))};
}

namespace {

template <typename C>
std::shared_ptr<C> withCredentials(config::Config& cfg, std::string_view service,
                                   TokensRefreshed onRefreshed) {
    // Each client gets its own interceptor, so "once" holds per client, not per run.
    return std::make_shared<C>(std::make_shared<connect::Client>(
        cfg.GetServiceEndpoint(service), ConnectOptions(cfg, std::move(onRefreshed))));
}

}  // namespace

std::shared_ptr<auth::v1::AuthServiceClient> getAuthClient(config::Config& cfg,
                                                           TokensRefreshed onRefreshed) {
    return withCredentials<auth::v1::AuthServiceClient>(cfg, "auth", std::move(onRefreshed));
}

std::shared_ptr<auth::v1::AuthServiceClient> getAuthClientWithoutCredentials(
    const config::Config& cfg) {
    // No interceptor: these calls carry neither header nor refresh.
    return std::make_shared<auth::v1::AuthServiceClient>(
        std::make_shared<connect::Client>(cfg.GetServiceEndpoint("auth")));
}

std::shared_ptr<project::v1::ProjectServiceClient> getProjectClient(config::Config& cfg,
                                                                    TokensRefreshed onRefreshed) {
    return withCredentials<project::v1::ProjectServiceClient>(cfg, "project",
                                                              std::move(onRefreshed));
}
std::shared_ptr<workspace::v1::WorkspaceServiceClient> getWorkspaceClient(
    config::Config& cfg, TokensRefreshed onRefreshed) {
    return withCredentials<workspace::v1::WorkspaceServiceClient>(cfg, "workspace",
                                                                  std::move(onRefreshed));
}
std::shared_ptr<container::v1::ContainerServiceClient> getContainerClient(
    config::Config& cfg, TokensRefreshed onRefreshed) {
    return withCredentials<container::v1::ContainerServiceClient>(cfg, "container",
                                                                  std::move(onRefreshed));
}
std::shared_ptr<vm::v1::VMServiceClient> getVMClient(config::Config& cfg,
                                                     TokensRefreshed onRefreshed) {
    return withCredentials<vm::v1::VMServiceClient>(cfg, "vm", std::move(onRefreshed));
}
std::shared_ptr<database::v1::DatabaseServiceClient> getDatabaseClient(
    config::Config& cfg, TokensRefreshed onRefreshed) {
    return withCredentials<database::v1::DatabaseServiceClient>(cfg, "database",
                                                                std::move(onRefreshed));
}
std::shared_ptr<storage::v1::StorageServiceClient> getStorageClient(config::Config& cfg,
                                                                    TokensRefreshed onRefreshed) {
    return withCredentials<storage::v1::StorageServiceClient>(cfg, "storage",
                                                              std::move(onRefreshed));
}
std::shared_ptr<network::v1::NetworkServiceClient> getNetworkClient(config::Config& cfg,
                                                                    TokensRefreshed onRefreshed) {
    return withCredentials<network::v1::NetworkServiceClient>(cfg, "network",
                                                              std::move(onRefreshed));
}

}  // namespace vesk::client
