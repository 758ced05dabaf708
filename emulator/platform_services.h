// Sets up the platform's services on the emulator's router and server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/auth_service.h"
#include "emulator/container_service.h"
#include "emulator/database_service.h"
#include "emulator/http_server.h"
#include "emulator/network_service.h"
#include "emulator/platform.h"
#include "emulator/project_service.h"
#include "emulator/remote_access.h"
#include "emulator/sandbox.h"
#include "emulator/sshd.h"
#include "emulator/storage_service.h"
#include "emulator/store.h"
#include "emulator/vm_service.h"
#include "emulator/workspace_service.h"
#include "internal/connect/handler.h"

namespace vesk::emulator {

// The state and the services, alive as long as the server serves them. Each service lives in
// its own file; adding one means a member here, its migration in open() and its routes in
// registerWith().
class Platform : public Authenticator {
  public:
    // Opens the state at settings.statePath and brings every service's tables up to date.
    static Result<std::unique_ptr<Platform>> open(Settings settings);

    // Adds each (e-mail, password) user, or sets the password of one that exists.
    Result<void> seedUsers(const std::vector<std::pair<std::string, std::string>>& users);

    // Every service's procedures on `router`; the /device page, and the services' test-hook
    // routes when the server has test hooks, on `server`.
    void registerWith(connect::Router& router, HttpServer& server);

    // Before the server stops: ends the code runs in progress, so that the calls waiting on
    // them return instead of holding the stop up until the runs' time limits.
    void endRuns();

    bool isPublic(std::string_view procedure) const override;
    Result<Identity> authenticate(const net::Headers& headers) override;

    const Settings& settings() const { return settings_; }
    Store& store() { return *store_; }
    AuthService& auth() { return *auth_; }
    ProjectService& projects() { return *projects_; }
    StorageService& storage() { return *storage_; }
    VMService& vms() { return *vms_; }
    NetworkService& networks() { return *networks_; }
    DatabaseService& databases() { return *databases_; }
    RemoteAccess& remoteAccess() { return *remote_; }
    WorkspaceService& workspaces() { return *workspaces_; }
    ContainerService& containers() { return *containers_; }

  private:
    explicit Platform(Settings settings) : settings_(std::move(settings)) {}
    void openRemoteAccess();

    Settings settings_;
    std::unique_ptr<Sandbox> sandbox_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<ProjectService> projects_;
    std::unique_ptr<StorageService> storage_;
    std::unique_ptr<VMService> vms_;
    std::unique_ptr<NetworkService> networks_;
    std::unique_ptr<DatabaseService> databases_;
    std::unique_ptr<Sshd> sshd_;  // null when no sshd could be set up
    std::unique_ptr<RemoteResources> remoteResources_;
    std::unique_ptr<RemoteAccess> remote_;
    std::unique_ptr<WorkspaceService> workspaces_;
    std::unique_ptr<ContainerService> containers_;
};

// Registers every service's procedures on `router` and its other endpoints on `server` (called
// after the server has bound its port, before it starts), seeds the given users (e-mail,
// password) and returns the platform, which Connect calls pass through to be authenticated; null
// when the
// platform cannot start (the reason is printed to standard error).
std::unique_ptr<Platform> registerPlatform(
    connect::Router& router, HttpServer& server, const Settings& settings,
    const std::vector<std::pair<std::string, std::string>>& seedUsers);

}  // namespace vesk::emulator
