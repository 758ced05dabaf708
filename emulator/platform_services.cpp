/*
 * Builds the emulator's platform. It opens the state store, then each service in an order where
 * tables that others refer to come first. It registers the per-project counters that project
 * listings use and wires terminals and SSH tunnels to the workspace, container and VM services.
 * registerPlatform() runs open(), user seeding and route registration in turn, printing any
 * failure to standard error. Platform itself answers authentication for Connect calls by
 * delegating to the auth service.
 */
#include "emulator/platform_services.h"

#include <iostream>

#include "emulator/device_page.h"
#include "emulator/platform_remote_resources.h"

namespace vesk::emulator {

Result<std::unique_ptr<Platform>> Platform::open(Settings settings) {
    std::unique_ptr<Platform> p(new Platform(std::move(settings)));
    const Settings& s = p->settings_;
    // The sandbox is made first because workspaces, containers and the SSH server are handed it.
    // An empty dataDir gives it an empty directory rather than "/sandbox".
    p->sandbox_ = std::make_unique<Sandbox>(SandboxOptions{
        s.bwrapProgram, s.unsandboxed, s.dataDir.empty() ? "" : s.dataDir + "/sandbox"});
    auto store = Store::open(p->settings_.statePath);
    if (!store) return std::unexpected(store.error());
    p->store_ = std::move(*store);
    // Users come first: every other table refers to them.
    auto auth = AuthService::open(*p->store_, p->settings_);
    if (!auth) return std::unexpected(auth.error());
    p->auth_ = std::move(*auth);
    // Projects are migrated after users and before the services that register counters on them.
    if (auto r = migrateProjects(*p->store_); !r) return std::unexpected(r.error());
    p->projects_ = std::make_unique<ProjectService>(*p->store_, p->settings_);
    auto storage = StorageService::open(*p->store_, p->settings_);
    if (!storage) return std::unexpected(storage.error());
    p->storage_ = std::move(*storage);
    // VMs hash their passwords through the auth service, reached through a raw pointer to the
    // auth_ that the platform owns.
    auto vms = VMService::open(
        *p->store_, p->settings_,
        [auth = p->auth_.get()](std::string_view pw) { return auth->hashPassword(pw); });
    if (!vms) return std::unexpected(vms.error());
    p->vms_ = std::move(*vms);
    // Each counter is added right after its service opens, because the lambda captures that
    // service's pointer.
    p->projects_->addCounter(
        ProjectService::Count::VMs,
        [vms = p->vms_.get()](std::string_view id) { return vms->countInProject(id); });
    auto networks = NetworkService::open(*p->store_, p->settings_);
    if (!networks) return std::unexpected(networks.error());
    p->networks_ = std::move(*networks);
    p->projects_->addCounter(
        ProjectService::Count::Networks,
        [n = p->networks_.get()](std::string_view id) { return n->countInProject(id); });
    auto databases = DatabaseService::open(*p->store_, p->settings_);
    if (!databases) return std::unexpected(databases.error());
    p->databases_ = std::move(*databases);
    auto workspaces = WorkspaceService::open(*p->store_, p->settings_, *p->sandbox_);
    if (!workspaces) return std::unexpected(workspaces.error());
    p->workspaces_ = std::move(*workspaces);
    auto containers = ContainerService::open(*p->store_, p->settings_, *p->sandbox_);
    if (!containers) return std::unexpected(containers.error());
    p->containers_ = std::move(*containers);
    // Workspaces and containers are the project's sandboxes.
    p->projects_->addCounter(ProjectService::Count::Sandboxes,
                             [w = p->workspaces_.get()](auto id) { return w->countInProject(id); });
    // This is a second counter under the same count, so Sandboxes is asked of both services.
    p->projects_->addCounter(ProjectService::Count::Sandboxes,
                             [c = p->containers_.get()](auto id) { return c->countInProject(id); });
    // This must come last: it needs the workspace, container and VM services that
    // PlatformRemoteResources refers to.
    p->openRemoteAccess();
    return p;
}

Result<void> Platform::seedUsers(const std::vector<std::pair<std::string, std::string>>& users) {
    for (const auto& [email, password] : users) {
        if (auto r = auth_->seedUser(email, password); !r)
            return failWrap("add user " + email, r.error());
    }
    return {};
}

void Platform::registerWith(connect::Router& router, HttpServer& server) {
    auth_->registerWith(router);
    projects_->registerWith(router);
    storage_->registerWith(router);
    vms_->registerWith(router);
    networks_->registerWith(router);
    databases_->registerWith(router);
    storage_->mount(server);
    workspaces_->registerWith(router);
    containers_->registerWith(router);
    mountDevicePage(server, *auth_, *store_);
    projects_->mountTestHooks(server);
    remote_->mount(server);
}

void Platform::openRemoteAccess() {
    auto sshd =
        Sshd::open(settings_.dataDir, {settings_.sshUser, settings_.sshAuthorizedKeysFile,
                                       "/usr/sbin/sshd", "/usr/bin/ssh-keygen", sandbox_.get()});
    // A failing sshd is not fatal: the platform opens with tunnels off and sshd_ left null, which
    // RemoteAccess receives as it is.
    if (sshd)
        sshd_ = std::move(*sshd);
    else
        std::cerr << "corlane-emulator: SSH tunnels are off: " << sshd.error().message() << "\n";
    remoteResources_ = std::make_unique<PlatformRemoteResources>(*workspaces_, *containers_, *vms_);
    remote_ =
        std::make_unique<RemoteAccess>(*this, *remoteResources_, settings_, sshd_.get(), *sandbox_);
    // Maps an e-mail to a user ID. Both a failed lookup and an unknown e-mail give no user.
    remote_->setUserLookup([this](const std::string& email) -> std::optional<std::string> {
        auto user = findUserByEmail(*store_, email);
        if (!user || !*user) return std::nullopt;
        return (*user)->id;
    });
}

bool Platform::isPublic(std::string_view procedure) const {
    return AuthService::isPublic(procedure);
}

Result<Identity> Platform::authenticate(const net::Headers& headers) {
    return auth_->authenticate(headers);
}

std::unique_ptr<Platform> registerPlatform(
    connect::Router& router, HttpServer& server, const Settings& settings,
    const std::vector<std::pair<std::string, std::string>>& seedUsers) {
    auto platform = Platform::open(settings);
    if (!platform) {
        std::cerr << "corlane-emulator: " << platform.error().message() << "\n";
        return nullptr;
    }
    // Seeding stops at the first user that fails, and the platform is then dropped.
    if (auto r = (*platform)->seedUsers(seedUsers); !r) {
        std::cerr << "corlane-emulator: " << r.error().message() << "\n";
        return nullptr;
    }
    (*platform)->registerWith(router, server);
    return std::move(*platform);
}

void Platform::endRuns() {
    // Only workspaces and containers have code runs to end.
    workspaces_->endRuns();
    containers_->endRuns();
}

}  // namespace vesk::emulator
