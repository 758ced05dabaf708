/*
 * Implements the workspace command group. Each run function turns parsed options into a
 * workspace.v1 request, sends it through the workspace client, and passes the reply or error to
 * shared helpers (runCreate, showList, runView, runConfirmed, runStateChange, describeRunning)
 * that print progress, wrapped failures and results. Commands that take a name or ID hand the
 * argument to those helpers together with kWorkspace. The port and status commands put the
 * argument into the request exactly as typed. newWorkspaceCmd builds the command tree: each
 * subcommand's flags write into option objects held by shared_ptr, so the run lambdas can still
 * read them after the builder returns.
 */
#include "internal/cmd/workspace.h"

#include <fmt/format.h>

#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/compute_kit.h"
#include "internal/cmd/enum_text.h"
#include "internal/cmd/exec.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/resource_kit.h"
#include "internal/cmd/root.h"
#include "internal/cmd/session_handover.h"
#include "internal/cmd/sshproxy.h"
#include "internal/util/timefmt.h"
#include "workspace/v1/service.connect.h"

namespace vesk::cmd {

namespace pb = ::workspace::v1;

namespace {

constexpr const char* kWorkspaceLong =
    "Create, manage, and execute code in persistent workspace environments.";

constexpr const char* kCreateLong =
    "Create a new persistent workspace environment.\n"
    "\n"
    "Languages: python, nodejs, go, rust, java, workspace, codeserver\n"
    "\n"
    "Examples:\n"
    "  vesk workspace create dev --language python\n"
    "  vesk workspace create web --language nodejs --memory 4Gi\n"
    "  vesk workspace create ml --language python --require-gpu";

constexpr const char* kSSHLong =
    "Open an interactive terminal session to a workspace.\n"
    "\n"
    "This connects via WebSocket to the workspace-service which then\n"
    "executes a shell in the workspace pod. No SSH port exposure needed.\n"
    "\n"
    "Examples:\n"
    "  vesk workspace ssh my-workspace\n"
    "  vesk ws ssh 6f1c2a9e-3b7d-4e52-9a10-8c4f2d7e5b31";

// Text for a Language number comes from its generated value name; enumText also receives the
// number, so a value the generated table lacks still gets some text.
std::string languageText(int language) {
    return enumText(pb::Language_Name(language), language);
}

std::string backendText(int backend) {
    return enumText(pb::Backend_Name(backend), backend);
}

// A reply that should carry the workspace but does not is an error, not an empty record.
template <typename Reply>
Result<pb::Workspace> workspaceOf(const Result<Reply>& reply) {
    // The call's own error is passed through unchanged, so a transport or service failure is not
    // reported as a missing workspace.
    if (!reply) return std::unexpected(reply.error());
    if (!reply->has_workspace()) return fail("the reply carries no workspace");
    return reply->workspace();
}

// Pairs the workspace name resolver with the accessor for the workspace client; the get, delete,
// start, stop and ssh helpers receive it together with the user's name-or-ID argument.
const ResourceKind<pb::WorkspaceServiceClient> kWorkspace{resolveWorkspace,
                                                          &client::Services::workspace};
// Call text for fetching one workspace, shared by the get and ssh commands: an empty first text
// and the failure wording.
constexpr CallText kGet{"", "failed to get workspace"};

// Through workspaceOf, a GetWorkspace reply that carries no workspace becomes an error rather than
// an empty record.
Result<pb::Workspace> getWorkspace(pb::WorkspaceServiceClient& c, const std::string& id) {
    return workspaceOf(c.GetWorkspace(byID<pb::GetWorkspaceRequest>(id)));
}

// Declared here because runWorkspaceGet calls it before its definition, which reopens this
// anonymous namespace further down.
void printWorkspaceDetails(output::Printer& out, const pb::Workspace& workspace);

// The words listed here are only the canonical names. parseLanguage also accepts aliases such as
// py, node, js, golang, rs, code-server and vscode.
const LanguageWords kLanguages{
    parseLanguage, {"python", "nodejs", "go", "rust", "java", "workspace", "codeserver"}};

}  // namespace

int parseLanguage(std::string_view word) {
    // Several words map to one number. For example, workspace, codeserver, code-server and vscode
    // all give LANGUAGE_WORKSPACE, and py gives the same number as python.
    static constexpr std::pair<std::string_view, int> kWords[] = {
        {"python", pb::LANGUAGE_PYTHON},
        {"py", pb::LANGUAGE_PYTHON},
        {"nodejs", pb::LANGUAGE_NODEJS},
        {"node", pb::LANGUAGE_NODEJS},
        {"js", pb::LANGUAGE_NODEJS},
        {"go", pb::LANGUAGE_GO},
        {"golang", pb::LANGUAGE_GO},
        {"rust", pb::LANGUAGE_RUST},
        {"rs", pb::LANGUAGE_RUST},
        {"java", pb::LANGUAGE_JAVA},
        {"workspace", pb::LANGUAGE_WORKSPACE},
        {"codeserver", pb::LANGUAGE_WORKSPACE},
        {"code-server", pb::LANGUAGE_WORKSPACE},
        {"vscode", pb::LANGUAGE_WORKSPACE},
    };
    return wordNumber(kWords, word);
}

std::string formatStatus(int status) {
    return lastWordLower(pb::WorkspaceStatus_Name(status), status);
}

// The project and the language are both checked before the request is built, so a missing project
// or an unknown --language fails without any call to the service.
Result<void> runWorkspaceCreate(App& app, const WorkspaceCreateOptions& o) {
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    auto language = languageOf(kLanguages, o.language);
    if (!language) return std::unexpected(language.error());
    pb::CreateWorkspaceRequest req;
    // The owner is the user ID stored in the config's auth section.
    req.set_owner_id(app.cfg->Auth.UserID);
    req.set_project_id(*project);
    req.set_name(o.name);
    req.set_language(static_cast<pb::Language>(*language));
    // CPU, memory and disk are sent as the strings the user typed (for example "0.5" or "4Gi").
    // Nothing here checks them.
    auto* limits = req.mutable_resource_limits();
    limits->set_cpu(o.cpu);
    limits->set_memory(o.memory);
    limits->set_storage(o.disk);
    // Present even with internet off: the platform reads an absent config as its own default.
    req.mutable_network_config()->set_enabled(o.internet);
    // With the flag defaults, the repository is empty and the branch is "main".
    req.set_github_repo(o.githubRepo);
    req.set_github_branch(o.githubBranch);
    req.set_require_gpu(o.requireGPU);
    // runCreate receives its three texts, the call, and a printer for the extra rows shown for the
    // created workspace.
    return runCreate(
        app, {"Creating workspace...", "failed to create workspace", "Workspace created"},
        [&] { return workspaceOf(app.clients().workspace().CreateWorkspace(req)); },
        [&app](const pb::Workspace& ws) {
            // Status is printed here through enumText on the full value name, not through
            // formatStatus, which list and get use.
            app.printer->KeyValue("Status",
                                  enumText(pb::WorkspaceStatus_Name(ws.status()), ws.status()));
            app.printer->KeyValue("Language", languageText(ws.language()));
        });
}

// Without --all, the list is narrowed to the config's active project; with --all, only the owner
// ID is sent.
Result<void> runWorkspaceList(App& app, bool all) {
    pb::ListWorkspacesRequest req;
    req.set_owner_id(app.cfg->Auth.UserID);
    if (!all) req.set_project_id(app.cfg->ActiveProject);
    return showList(
        app, {"failed to list workspaces", "No workspaces found"},
        app.clients().workspace().ListWorkspaces(req), [](const pb::ListWorkspacesResponse& reply) {
            output::Table table{{"ID", "NAME", "LANGUAGE", "STATUS", "CPU", "MEMORY", "CREATED"},
                                {}};
            // An absent resource_limits reads as empty texts.
            for (const auto& w : reply.workspaces())
                table.Rows.push_back({w.id(), w.name(), languageText(w.language()),
                                      formatStatus(w.status()), w.resource_limits().cpu(),
                                      w.resource_limits().memory(),
                                      formatDate(w.created_at().seconds())});
            return table;
        });
}

// runView resolves the argument through kWorkspace, fetches the workspace with getWorkspace, and
// prints it with printWorkspaceDetails.
Result<void> runWorkspaceGet(App& app, const std::string& nameOrID) {
    return runView(app, kWorkspace, nameOrID, kGet, getWorkspace,
                   [&app](const pb::Workspace& ws) { printWorkspaceDetails(*app.printer, ws); });
}

namespace {

// Prints titled sections separated by blank lines. Every field is printed even when empty, except
// the exposed-port count.
void printWorkspaceDetails(output::Printer& out, const pb::Workspace& ws) {
    out.Title(ws.name());
    out.KeyValue("ID", ws.id());
    out.KeyValue("Status", formatStatus(ws.status()));
    out.KeyValue("Language", languageText(ws.language()));
    out.KeyValue("Backend", backendText(ws.backend()));
    out.NewLine();
    out.Title("Resources");
    out.KeyValue("CPU", ws.resource_limits().cpu());
    out.KeyValue("Memory", ws.resource_limits().memory());
    out.KeyValue("Storage", ws.resource_limits().storage());
    out.NewLine();
    out.Title("Network");
    out.KeyValue("Enabled", ws.network_config().enabled());
    // Only the number of port mappings is shown, and only when at least one exists.
    if (ws.port_mappings_size() != 0) out.KeyValue("Exposed Ports", ws.port_mappings_size());
    out.NewLine();
    out.Title("Kubernetes");
    out.KeyValue("Pod", ws.pod_name());
    out.KeyValue("Namespace", ws.pod_namespace());
    out.KeyValue("PVC", ws.pvc_name());
    out.NewLine();
    out.KeyValue("Created", formatDateTime(ws.created_at().seconds()));
    out.KeyValue("Executions", ws.execution_count());
}

}  // namespace

// The prompt quotes the argument as the user typed it, not the resolved ID. --yes skips the prompt
// and --force is copied into the request.
Result<void> runWorkspaceDelete(App& app, const WorkspaceDeleteOptions& o) {
    return runConfirmed(
        app, kWorkspace, o.nameOrID, o.yes,
        {"",
         fmt::format("Are you sure you want to delete workspace {}? [y/N] ", o.nameOrID),
         {"", "failed to delete workspace"},
         "Workspace deleted"},
        [&o](pb::WorkspaceServiceClient& c, const std::string& id) {
            auto req = byID<pb::DeleteWorkspaceRequest>(id);
            req.set_force(o.force);
            return c.DeleteWorkspace(req);
        });
}

// runStateChange resolves the argument, runs the start call, and uses nameOfResource to name the
// workspace in its messages.
Result<void> runWorkspaceStart(App& app, const std::string& nameOrID) {
    return runStateChange(
        app, kWorkspace, nameOrID,
        {"Starting workspace...", "failed to start workspace", "Workspace started"},
        [](pb::WorkspaceServiceClient& c, const std::string& id) {
            return workspaceOf(c.StartWorkspace(byID<pb::StartWorkspaceRequest>(id)));
        },
        nameOfResource);
}

// The timeout comes from the stop command's --timeout flag, which defaults to 30 seconds.
Result<void> runWorkspaceStop(App& app, const std::string& nameOrID, int32_t timeout) {
    return runStateChange(
        app, kWorkspace, nameOrID,
        {"Stopping workspace...", "failed to stop workspace", "Workspace stopped"},
        [timeout](pb::WorkspaceServiceClient& c, const std::string& id) {
            auto req = byID<pb::StopWorkspaceRequest>(id);
            req.set_timeout_seconds(timeout);
            return workspaceOf(c.StopWorkspace(req));
        },
        nameOfResource);
}

// describeRunning fetches the workspace and applies the check below. Any status other than RUNNING
// is rejected, and the message repeats the argument as typed so the suggested start command can be
// pasted.
Result<void> runWorkspaceSSH(App& app, const std::string& nameOrID) {
    auto ws = describeRunning(
        app, kWorkspace, nameOrID, kGet, getWorkspace, [&](const pb::Workspace& w) -> Result<void> {
            if (w.status() == pb::WORKSPACE_STATUS_RUNNING) return {};
            return failf(
                "workspace is not running (status: {}). Start it with: vesk workspace start {}",
                formatStatus(w.status()), nameOrID);
        });
    if (!ws) return std::unexpected(ws.error());
    // The terminal is handed over using the resolved ID from the fetched workspace, not the typed
    // name.
    return handOverWorkspaceTerminal(app, ws->id);
}

// The workspace ID is not resolved. typedPortTarget builds the target from the typed ID and port,
// and showURLAndHostname prints the reply.
Result<void> runWorkspaceExposePort(App& app, const WorkspacePortOptions& o) {
    return runExposePort(
        app, typedPortTarget(o.workspaceID, o.port),
        [&](const PortTarget& t) {
            pb::ExposePortRequest req;
            req.set_workspace_id(t.id);
            req.set_port(t.port);
            // The generated setter has a trailing underscore because public is a C++ keyword.
            req.set_public_(o.isPublic);
            return app.clients().workspace().ExposePort(req);
        },
        showURLAndHostname(app));
}

Result<void> runWorkspaceUnexposePort(App& app, const WorkspacePortOptions& o) {
    return runUnexposePort(app, typedPortTarget(o.workspaceID, o.port), [&](const PortTarget& t) {
        pb::UnexposePortRequest req;
        req.set_workspace_id(t.id);
        req.set_port(t.port);
        return app.clients().workspace().UnexposePort(req);
    });
}

// The ID goes into the request as typed; no name resolution runs here.
Result<void> runWorkspaceListPorts(App& app, const std::string& workspaceID) {
    pb::ListExposedPortsRequest req;
    req.set_workspace_id(workspaceID);
    return showList(app, kPortListText, app.clients().workspace().ListExposedPorts(req),
                    [](const pb::ListExposedPortsResponse& reply) {
                        output::Table table{{"PORT", "URL", "HOSTNAME"}, {}};
                        for (const auto& p : reply.ports())
                            table.Rows.push_back({std::to_string(p.port()), p.url(), p.hostname()});
                        return table;
                    });
}

// The argument is copied straight into the request; no resolver runs on it.
Result<void> runWorkspaceStatus(App& app, const std::string& id) {
    pb::GetWorkspaceStatusRequest req;
    req.set_id(id);
    auto reply = app.clients().workspace().GetWorkspaceStatus(req);
    if (!reply) return failWrap("failed to get status", reply.error());
    app.printer->KeyValue("ID", reply->id());
    app.printer->KeyValue("Status", formatStatus(reply->status()));
    // The Error row appears only when the service returns a non-empty message.
    if (!reply->error_message().empty()) app.printer->KeyValue("Error", reply->error_message());
    return {};
}

// --- wiring -----------------------------------------------------------------------------------

namespace {

using Cmd = std::unique_ptr<cli::Command>;

// The flag defaults repeat the defaults in WorkspaceCreateOptions, so the values are the same
// whether or not the flags are parsed.
void addCreateFlags(cli::FlagSet& f, WorkspaceCreateOptions& o) {
    languageFlag(f, &o.language, kLanguages);
    f.stringVar(&o.cpu, "cpu", "", "1", "CPU limit (e.g., 1, 2, 0.5)");
    f.stringVar(&o.memory, "memory", "", "2Gi", "memory limit (e.g., 1Gi, 4Gi)");
    f.stringVar(&o.disk, "disk", "", "10Gi", "disk size (e.g., 10Gi, 50Gi)");
    f.int32Var(&o.timeout, "timeout", "", 30, "execution timeout in seconds");
    f.stringVar(&o.githubRepo, "github-repo", "", "", "GitHub repository to clone");
    f.stringVar(&o.githubBranch, "github-branch", "", "main", "GitHub branch to clone");
    f.boolVar(&o.internet, "internet", "", true, "enable internet access");
    f.boolVar(&o.requireGPU, "require-gpu", "", false, "require GPU");
}

// The options live in a shared_ptr: the flag pointers write into the same object that the run
// lambda later reads, and it outlives this function.
Cmd newDeleteCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("delete <name-or-id>", "Delete a workspace");
    cmd->argsRule = cli::exactArgs(1);
    auto o = std::make_shared<WorkspaceDeleteOptions>();
    cmd->flags().boolVar(&o->yes, "yes", "y", false, "skip confirmation");
    cmd->flags().boolVar(&o->force, "force", "f", false, "force delete even if running");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // a[0] is always present because exactArgs(1) rejects any other argument count.
        o->nameOrID = a[0];
        return runWorkspaceDelete(app, *o);
    };
    return cmd;
}

Cmd newStopCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("stop <name-or-id>", "Stop a running workspace");
    cmd->argsRule = cli::exactArgs(1);
    // Shared between the flag and the run lambda so that the parsed value is still readable when
    // the command runs.
    auto timeout = std::make_shared<int32_t>(30);
    cmd->flags().int32Var(timeout.get(), "timeout", "", 30, "graceful shutdown timeout in seconds");
    cmd->run = [&app, timeout](cli::Command&, const cli::Args& a) {
        return runWorkspaceStop(app, a[0], *timeout);
    };
    return cmd;
}

// The --public flag is registered on the command that portCommand returns, and it writes into the
// same bool that the run lambda captures.
Cmd newExposePortCmd(App& app) {
    auto isPublic = std::make_shared<bool>(false);
    auto cmd =
        portCommand(app, "expose-port <workspace-id> <port>", "Expose a port from the workspace",
                    [isPublic](App& app, const std::string& id, const std::string& port) {
                        return runWorkspaceExposePort(app, {id, port, *isPublic});
                    });
    cmd->flags().boolVar(isPublic.get(), "public", "", false,
                         "make port publicly accessible without auth");
    return cmd;
}

}  // namespace

// Builds the workspace group and its subcommands, then runs name completion and the login
// requirement on the finished group.
std::unique_ptr<cli::Command> newWorkspaceCmd(App& app) {
    auto group = std::make_unique<cli::Command>("workspace", "Manage workspaces");
    group->longHelp = kWorkspaceLong;
    group->add(createCommand(app, "Create a new workspace", kCreateLong, addCreateFlags,
                             runWorkspaceCreate));
    group->add(listCommand(app, "List workspaces", runWorkspaceList));
    group->add(oneArgCommand(app, "get <name-or-id>", "Get workspace details", runWorkspaceGet));
    group->add(newDeleteCmd(app));
    group->add(
        oneArgCommand(app, "start <name-or-id>", "Start a stopped workspace", runWorkspaceStart));
    group->add(newStopCmd(app));
    group->add(newWorkspaceExecCmd(app));
    auto ssh = oneArgCommand(app, "ssh <name-or-id>", "Open an interactive shell in a workspace",
                             runWorkspaceSSH);
    ssh->longHelp = kSSHLong;
    group->add(std::move(ssh));
    group->add(newExposePortCmd(app));
    group->add(portCommand(app, "unexpose-port <workspace-id> <port>", "Remove an exposed port",
                           [](App& app, const std::string& id, const std::string& port) {
                               // Unexpose never reads isPublic, so false is passed only to fill
                               // the options.
                               return runWorkspaceUnexposePort(app, {id, port, false});
                           }));
    group->add(oneArgCommand(app, "list-ports <workspace-id>", "List exposed ports",
                             runWorkspaceListPorts));
    group->add(
        oneArgCommand(app, "status <name-or-id>", "Get workspace status", runWorkspaceStatus));
    // The proxy subcommand gets a host suffix, the word workspace, the workspace proxy target and
    // the same resolver that kWorkspace uses.
    group->add(proxyCommand(
        app, {".workspace.corlane", "workspace", SSHProxyTargetWorkspace, resolveWorkspace}));
    completeNames(app, *group, Named::Workspace);
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
