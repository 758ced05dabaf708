/*
 * Prepares each compute test: after the base platform setup succeeds, it creates a project named
 * "lab", makes it active, records the user ID from the saved configuration, and clears `emu`'s
 * journal. `makeWorkspace` and `makeContainer` create resources directly through the service
 * clients, using the configuration as it stands at call time, and throw when the call fails.
 */
#include "compute_fixture.h"

#include "container/v1/service.connect.h"
#include "internal/client/client.h"
#include "workspace/v1/service.connect.h"

namespace vesk::test {

RunOptions answering(const std::string& input) {
    RunOptions o;
    o.stdinData = input;
    return o;
}

void ComputeFixture::SetUp() {
    PlatformFixture::SetUp();
    // The later steps need the base state, so a fatal failure there stops setup.
    if (HasFatalFailure()) return;
    project = createProject("lab");
    setActiveProject(project.id());
    userID = loadConfig().Auth.UserID;
    // Cleared last, so that anything the setup steps above recorded is gone before the test body
    // runs.
    emu->clearJournal();
}

workspace::v1::Workspace ComputeFixture::makeWorkspace(const std::string& name, bool limits) {
    config::Config cfg = loadConfig();
    workspace::v1::CreateWorkspaceRequest req;
    req.set_project_id(project.id());
    req.set_name(name);
    req.set_language(workspace::v1::LANGUAGE_PYTHON);
    if (limits) {
        req.mutable_resource_limits()->set_cpu("2");
        req.mutable_resource_limits()->set_memory("4Gi");
        req.mutable_resource_limits()->set_storage("20Gi");
    }
    auto r = client::getWorkspaceClient(cfg)->CreateWorkspace(req);
    // Throws instead of recording a gtest failure, so the caller cannot go on with a missing
    // resource.
    if (!r) throw std::runtime_error("create workspace: " + r.error().message());
    return r->workspace();
}

container::v1::Container ComputeFixture::makeContainer(const std::string& name, bool limits,
                                                       container::v1::Language language) {
    config::Config cfg = loadConfig();
    container::v1::CreateContainerRequest req;
    req.set_project_id(project.id());
    req.set_name(name);
    req.set_language(language);
    if (limits) {
        req.mutable_resource_limits()->set_cpu_millicores(250);
        req.mutable_resource_limits()->set_memory_mb(256);
    }
    auto r = client::getContainerClient(cfg)->CreateContainer(req);
    if (!r) throw std::runtime_error("create container: " + r.error().message());
    return r->container();
}

}  // namespace vesk::test
