// The service clients of one run. Each is built on first use and kept, and all of them share
// one interceptor: a run refreshes an expiring token at most once, whichever service it calls
// first, and reports new tokens to whoever owns the configuration. They also share one
// connection pool, so that services at the same address (and the refresh) use one connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/client/client.h"

namespace vesk::client {

class Services {
  public:
    // `cfg` must outlive the services; `onRefreshed` runs after a refresh stored new tokens.
    Services(config::Config& cfg, TokensRefreshed onRefreshed, Clock clock = systemNow);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    auth::v1::AuthServiceClient& auth();
    // Without credentials and without refresh: the logins and the device sign-in.
    auth::v1::AuthServiceClient& anonymousAuth();
    project::v1::ProjectServiceClient& project();
    workspace::v1::WorkspaceServiceClient& workspace();
    container::v1::ContainerServiceClient& container();
    vm::v1::VMServiceClient& vm();
    database::v1::DatabaseServiceClient& database();
    storage::v1::StorageServiceClient& storage();
    network::v1::NetworkServiceClient& network();

    // Every call made from now on through these clients, a token refresh included, must end
    // by `deadline`: one budget for what remains of the run.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

  private:
    template <typename C>
    C& withCredentials(std::unique_ptr<C>& slot, std::string_view service);

    std::shared_ptr<connect::Client> connection(std::string_view service, bool withCredentials);

    config::Config& cfg_;
    std::shared_ptr<net::ConnectionPool> pool_;
    std::shared_ptr<AuthInterceptor> interceptor_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<std::shared_ptr<connect::Client>> connections_;  // of the clients built so far
    std::unique_ptr<auth::v1::AuthServiceClient> auth_, anonymousAuth_;
    std::unique_ptr<project::v1::ProjectServiceClient> project_;
    std::unique_ptr<workspace::v1::WorkspaceServiceClient> workspace_;
    std::unique_ptr<container::v1::ContainerServiceClient> container_;
    std::unique_ptr<vm::v1::VMServiceClient> vm_;
    std::unique_ptr<database::v1::DatabaseServiceClient> database_;
    std::unique_ptr<storage::v1::StorageServiceClient> storage_;
    std::unique_ptr<network::v1::NetworkServiceClient> network_;
};

}  // namespace vesk::client
