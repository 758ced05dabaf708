// Service clients with credentials: the interceptor that attaches them (refreshing an expiring
// access token once per client) and one constructor per service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/connect/client.h"
#include "internal/util/error.h"

namespace auth::v1 {
class AuthServiceClient;
}
namespace project::v1 {
class ProjectServiceClient;
}
namespace workspace::v1 {
class WorkspaceServiceClient;
}
namespace container::v1 {
class ContainerServiceClient;
}
namespace vm::v1 {
class VMServiceClient;
}
namespace database::v1 {
class DatabaseServiceClient;
}
namespace storage::v1 {
class StorageServiceClient;
}
namespace network::v1 {
class NetworkServiceClient;
}

namespace vesk::client {

// Seconds since the Unix epoch.
using Clock = std::function<int64_t()>;
int64_t systemNow();

// The payload of an access or refresh token, as far as it is read.
struct JWTClaims {
    std::string Sub, Email, Role, Type, Iss;
    int64_t Exp = 0;
    int64_t Iat = 0;
};

// Nothing (and no error) for a token that is not three dot-separated pieces; an error when the
// payload does not decode.
Result<std::optional<JWTClaims>> parseJWTClaims(const std::string& token);

// Empty, undecodable, or fewer than 60 seconds before its expiry.
bool isTokenExpired(const std::string& token, int64_t now);

// Called once a refresh has put new tokens into the configuration, so that whoever owns the
// configuration can keep them (the command layer saves the file). The RPC layer never saves.
using TokensRefreshed = std::function<void()>;

class AuthInterceptor : public connect::Interceptor {
  public:
    // A refresh goes through `pool` when one is given, like the calls it precedes.
    explicit AuthInterceptor(config::Config* config, TokensRefreshed onRefreshed = {},
                             Clock clock = systemNow,
                             std::shared_ptr<net::ConnectionPool> pool = nullptr);

    void beforeCall(std::string_view procedure, net::Headers& headers) override;
    void addAuth(net::Headers& headers) const;
    void maybeRefreshToken();
    // A refresh must end by `deadline` too (the calls it serves are bound by it).
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  private:
    config::Config* config;
    TokensRefreshed onRefreshed_;
    Clock clock_;
    std::shared_ptr<net::ConnectionPool> pool_;
    std::mutex mu;
    bool refreshed = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The one option every client with credentials gets: a fresh interceptor.
std::vector<std::shared_ptr<connect::Interceptor>> ConnectOptions(config::Config& cfg,
                                                                  TokensRefreshed onRefreshed = {});

// One client per service, each with its own interceptor. A command reaches its clients through
// client::Services (services.h) instead, which shares one interceptor across a run.
// Auth service clients: with credentials (whoami, logout, API keys) and without (logins,
// device sign-in, refresh).
std::shared_ptr<auth::v1::AuthServiceClient> getAuthClient(config::Config& cfg,
                                                           TokensRefreshed onRefreshed = {});
std::shared_ptr<auth::v1::AuthServiceClient> getAuthClientWithoutCredentials(
    const config::Config& cfg);

std::shared_ptr<project::v1::ProjectServiceClient> getProjectClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});
std::shared_ptr<workspace::v1::WorkspaceServiceClient> getWorkspaceClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});
std::shared_ptr<container::v1::ContainerServiceClient> getContainerClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});
std::shared_ptr<vm::v1::VMServiceClient> getVMClient(config::Config& cfg,
                                                     TokensRefreshed onRefreshed = {});
std::shared_ptr<database::v1::DatabaseServiceClient> getDatabaseClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});
std::shared_ptr<storage::v1::StorageServiceClient> getStorageClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});
std::shared_ptr<network::v1::NetworkServiceClient> getNetworkClient(
    config::Config& cfg, TokensRefreshed onRefreshed = {});

}  // namespace vesk::client
