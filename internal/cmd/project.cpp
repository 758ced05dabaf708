/*
 * Builds the project command group and the top-level ls. List prints the projects the platform
 * returns and marks the active one. Get and select resolve a name or ID and fetch the project by
 * ID through getProject; select then saves that ID as active. Current reads the stored ID and adds
 * details only when signed in and the fetch works. Completion and the login requirement are
 * attached before current is added, so current gets neither.
 */
#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"
#include "internal/util/timefmt.h"
#include "project/v1/service.connect.h"

namespace vesk::cmd {

namespace {

constexpr const char* kProjectLong =
    "List and manage projects. Projects provide namespace isolation for resources.";

constexpr const char* kLsLong =
    "List all projects.\n"
    "\n"
    "This is a shortcut for 'vesk project list'.\n"
    "\n"
    "Examples:\n"
    "  vesk ls";

constexpr const char* kSelectLong =
    "Set the active project for subsequent commands.\n"
    "\n"
    "Examples:\n"
    "  vesk project select my-project\n"
    "  vesk project select abc123";

// GetProject by ID. A reply without the project is an error too: every caller needs it.
Result<project::v1::ProjectResponse> getProject(App& app, const std::string& id) {
    project::v1::GetProjectRequest req;
    req.set_id(id);
    auto reply = app.clients().project().GetProject(req);
    if (!reply) return std::unexpected(reply.error());
    // Both the outer entry and the project inside it must be present; the entry also holds the
    // counts that get and list print.
    if (!reply->has_project() || !reply->project().has_project())
        return fail("the reply carries no project");
    return reply->project();
}

}  // namespace

Result<void> runProjectList(App& app) {
    // An empty request: no limit and no offset, so the platform's default page is what shows.
    auto reply = app.clients().project().ListProjects({});
    if (!reply) return failWrap("failed to list projects", reply.error());
    if (reply->projects().empty()) {
        app.printer->Info("No projects found");
        return {};
    }
    output::Table table{{"ID", "NAME", "NAMESPACE", "SANDBOXES", "VMS", "NETWORKS", "CREATED"}, {}};
    for (const auto& entry : reply->projects()) {
        const auto& p = entry.project();
        std::string id = p.id();
        // The active project is marked with a trailing star, so an active ID "abc123" shows as
        // "abc123*".
        if (id == app.cfg->ActiveProject) id += "*";
        table.Rows.push_back({id, p.name(), p.namespace_(), std::to_string(entry.sandbox_count()),
                              std::to_string(entry.vm_count()),
                              std::to_string(entry.network_count()),
                              formatDate(p.created_at().seconds())});
    }
    return app.printer->Print(table);
}

Result<void> runProjectGet(App& app, const std::string& nameOrID) {
    auto id = resolveProject(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    auto entry = getProject(app, *id);
    if (!entry) return failWrap("failed to get project", entry.error());
    const auto& p = entry->project();
    output::Printer& out = *app.printer;
    out.Title(p.name());
    out.KeyValue("ID", p.id());
    out.KeyValue("Description", p.description());
    out.KeyValue("Namespace", p.namespace_());
    out.KeyValue("Namespace Ready", p.namespace_ready());
    out.NewLine();
    out.Title("Resources");
    out.KeyValue("Sandboxes", entry->sandbox_count());
    out.KeyValue("VMs", entry->vm_count());
    out.KeyValue("Networks", entry->network_count());
    out.NewLine();
    out.KeyValue("Created", formatDateTime(p.created_at().seconds()));
    // Updated is shown only when the project carries that timestamp; Created is printed in every
    // case.
    if (p.has_updated_at()) out.KeyValue("Updated", formatDateTime(p.updated_at().seconds()));
    return {};
}

Result<void> runProjectSelect(App& app, const std::string& nameOrID) {
    auto id = resolveProject(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    // An ID-shaped argument skipped the listing; this call is what proves the project exists.
    auto entry = getProject(app, *id);
    if (!entry) return failWrap("failed to find project", entry.error());
    // The resolved ID is saved, not the text the user typed.
    if (auto r = app.cfg->SetActiveProject(*id); !r)
        return failWrap("failed to save project selection", r.error());
    app.printer->Success("Active project: {} ({})", entry->project().name(), *id);
    return {};
}

Result<void> runProjectCurrent(App& app) {
    auto loaded = loadedConfig(app);
    // A config that cannot be loaded ends the command with that error before anything is printed.
    if (!loaded) return std::unexpected(loaded.error());
    config::Config* cfg = *loaded;
    if (cfg->ActiveProject.empty()) {
        app.printer->Info("No active project. Run 'vesk project select <id>' to set one.");
        return {};
    }
    // From here on nothing fails: without a login or a platform the stored ID is still news.
    if (!RequireAuth(app)) {
        app.printer->KeyValue("Active Project", cfg->ActiveProject);
        return {};
    }
    auto entry = getProject(app, cfg->ActiveProject);
    // A failed fetch still prints the stored ID and a warning, and still returns success.
    if (!entry) {
        app.printer->KeyValue("Active Project", cfg->ActiveProject);
        app.printer->Warn("Could not fetch project details");
        return {};
    }
    const auto& p = entry->project();
    app.printer->KeyValue("Name", p.name());
    app.printer->KeyValue("ID", p.id());
    app.printer->KeyValue("Namespace", p.namespace_());
    return {};
}

namespace {

// `project list`, its alias `project ls`, and the top-level `ls` share one action.
std::unique_ptr<cli::Command> projectListCommand(App& app, const char* use) {
    auto cmd = std::make_unique<cli::Command>(use, "List all projects");
    cmd->run = [&app](cli::Command&, const cli::Args&) { return runProjectList(app); };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newProjectCmd(App& app) {
    auto group = std::make_unique<cli::Command>("project", "Manage projects");
    group->longHelp = kProjectLong;

    auto list = projectListCommand(app, "list");
    list->aliases = {"ls"};
    group->add(std::move(list));

    auto get = std::make_unique<cli::Command>("get <name-or-id>", "Get project details");
    get->argsRule = cli::exactArgs(1);
    get->run = [&app](cli::Command&, const cli::Args& a) { return runProjectGet(app, a[0]); };
    group->add(std::move(get));

    auto select = std::make_unique<cli::Command>("select <name-or-id>", "Select active project");
    select->longHelp = kSelectLong;
    select->argsRule = cli::exactArgs(1);
    select->run = [&app](cli::Command&, const cli::Args& a) { return runProjectSelect(app, a[0]); };
    group->add(std::move(select));
    // Added before current, so only get and select are offered project names, since their first
    // argument reads <name-or-id>.
    completeNames(app, *group, Named::Project);
    needsLogin(app, *group);

    // Not under needsLogin: without a login the stored project is still shown.
    auto current = std::make_unique<cli::Command>("current", "Show current active project");
    current->run = [&app](cli::Command&, const cli::Args&) { return runProjectCurrent(app); };
    group->add(std::move(current));
    return group;
}

std::unique_ptr<cli::Command> newLsCmd(App& app) {
    auto ls = projectListCommand(app, "ls");
    ls->longHelp = kLsLong;
    // ls is a separate command, not part of the group, so it needs its own needsLogin call.
    needsLogin(app, *ls);
    return ls;
}

}  // namespace vesk::cmd
