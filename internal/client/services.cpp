/*
 * Keeps the clients of one run, each built on first use into its own slot. Every connection shares
 * pool_, and those with credentials also share interceptor_, so the refresh-once rule holds across
 * services. connection() records each connection, so setDeadline can reach clients already built,
 * while deadline_ is applied to clients built later.
 */
#include "internal/client/services.h"

#include "internal/net/connection_pool.h"

#include "auth/v1/service.connect.h"
#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "network/v1/service.connect.h"
#include "project/v1/service.connect.h"
#include "storage/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::client {

// pool_ is declared before interceptor_ in the class, so it is already built when passed to the
// interceptor; swapping the two declarations would pass an empty pointer.
Services::Services(config::Config& cfg, TokensRefreshed onRefreshed, Clock clock)
    : cfg_(cfg),
      pool_(std::make_shared<net::ConnectionPool>()),
      interceptor_(std::make_shared<AuthInterceptor>(&cfg, std::move(onRefreshed), std::move(clock),
                                                     pool_)) {}

Services::~Services() = default;

std::shared_ptr<connect::Client> Services::connection(std::string_view service,
                                                      bool withCredentials) {
    std::vector<std::shared_ptr<connect::Interceptor>> interceptors;
    // Anonymous connections get no interceptor: no header and no refresh.
    if (withCredentials) interceptors.push_back(interceptor_);
    auto c = std::make_shared<connect::Client>(cfg_.GetServiceEndpoint(service),
                                               std::move(interceptors), pool_);
    // Applies a deadline set earlier; with none set, the optional stays empty.
    c->setDeadline(deadline_);
    // Each slot is filled only once, so this list grows by at most one entry per client.
    connections_.push_back(c);
    return c;
}

template <typename C>
C& Services::withCredentials(std::unique_ptr<C>& slot, std::string_view service) {
    // Later calls return the same object, and the reference stays valid as long as the Services
    // object lives.
    if (!slot) slot = std::make_unique<C>(connection(service, true));
    return *slot;
}

auth::v1::AuthServiceClient& Services::auth() {
    return withCredentials(auth_, "auth");
}

auth::v1::AuthServiceClient& Services::anonymousAuth() {
    // A slot separate from auth_, since this client's connection has no interceptor.
    if (!anonymousAuth_)
        anonymousAuth_ = std::make_unique<auth::v1::AuthServiceClient>(connection("auth", false));
    return *anonymousAuth_;
}

void Services::setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    // The interceptor needs it too, so a refresh made before a call is bound by the same deadline.
    interceptor_->setDeadline(deadline);
    for (auto& c : connections_)
        c->setDeadline(deadline);
}

project::v1::ProjectServiceClient& Services::project() {
    return withCredentials(project_, "project");
}
workspace::v1::WorkspaceServiceClient& Services::workspace() {
    return withCredentials(workspace_, "workspace");
}
container::v1::ContainerServiceClient& Services::container() {
    return withCredentials(container_, "container");
}
vm::v1::VMServiceClient& Services::vm() {
    return withCredentials(vm_, "vm");
}
database::v1::DatabaseServiceClient& Services::database() {
    return withCredentials(database_, "database");
}
storage::v1::StorageServiceClient& Services::storage() {
    return withCredentials(storage_, "storage");
}
network::v1::NetworkServiceClient& Services::network() {
    return withCredentials(network_, "network");
}

}  // namespace vesk::client
