/*
 * Implements the container command group: create, list, get, delete, start, stop, exec, shell,
 * port exposure and proxy. Each run function turns its options into a container.v1 request and
 * hands it to a shared helper (runCreate, showList, runView, runConfirmed, runStateChange,
 * runExposePort), which resolves names, calls the service client and reports the outcome. This
 * file supplies only the request building and the output specific to containers. Replies that
 * should carry a container pass through containerOf, which turns a missing container into an
 * error. newContainerCmd wires flags and subcommands, then attaches name completion and the login
 * requirement to the whole group.
 */
#include "internal/cmd/container.h"

#include <fmt/format.h>

#include "container/v1/service.connect.h"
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

namespace vesk::cmd {

namespace pb = ::container::v1;

namespace {

constexpr const char* kContainerLong =
    "Create and manage ephemeral Firecracker containers for code execution.";

constexpr const char* kCreateLong =
    "Create a new ephemeral Firecracker container.\n"
    "\n"
    "Languages: python, nodejs, go, rust, bash\n"
    "\n"
    "Examples:\n"
    "  vesk container create runner --language python\n"
    "  vesk container create api --language nodejs --memory 1024";

constexpr const char* kShellLong =
    "Open an interactive terminal session in a running container.\n"
    "\n"
    "The container must be in RUNNING status. Press Ctrl+] to disconnect,\n"
    "or type 'exit' to close the shell.\n"
    "\n"
    "Examples:\n"
    "  vesk container shell my-container\n"
    "  vesk c shell abc123";

// Gives enumText both the enum name and the raw number for a language value.
std::string languageText(int language) {
    return enumText(pb::Language_Name(language), language);
}

// Unwraps a reply that should hold a container. A call error is passed through, and a reply that
// succeeded but has no container set becomes an error, so callers never print an empty default
// container.
template <typename Reply>
Result<pb::Container> containerOf(const Result<Reply>& reply) {
    if (!reply) return std::unexpected(reply.error());
    if (!reply->has_container()) return fail("the reply carries no container");
    return reply->container();
}

// Fetches one container by its ID; byID builds the request from the ID alone.
Result<pb::Container> getContainer(pb::ContainerServiceClient& c, const std::string& id) {
    return containerOf(c.GetContainer(byID<pb::GetContainerRequest>(id)));
}

// Pairs the name-or-ID resolver with the accessor for the container client; the shared helpers use
// it to turn the user's word into an ID and then reach the service.
const ResourceKind<pb::ContainerServiceClient> kContainer{resolveContainer,
                                                          &client::Services::container};
constexpr CallText kGet{"", "failed to get container"};

// Pairs the parser with the canonical words; aliases such as "py" are accepted by the parser but
// do not appear in this list.
const LanguageWords kLanguages{parseContainerLanguage, {"python", "nodejs", "go", "rust", "bash"}};

}  // namespace

int parseContainerLanguage(std::string_view word) {
    // Several words map to one language: "python" and "py" both give LANGUAGE_PYTHON, and
    // "nodejs", "node" and "js" all give LANGUAGE_NODEJS.
    static constexpr std::pair<std::string_view, int> kWords[] = {
        {"python", pb::LANGUAGE_PYTHON}, {"py", pb::LANGUAGE_PYTHON},
        {"nodejs", pb::LANGUAGE_NODEJS}, {"node", pb::LANGUAGE_NODEJS},
        {"js", pb::LANGUAGE_NODEJS},     {"go", pb::LANGUAGE_GO},
        {"golang", pb::LANGUAGE_GO},     {"rust", pb::LANGUAGE_RUST},
        {"rs", pb::LANGUAGE_RUST},       {"bash", pb::LANGUAGE_BASH},
        {"sh", pb::LANGUAGE_BASH},
    };
    return wordNumber(kWords, word);
}

std::string formatContainerStatus(int status) {
    // Passes "STATUS_" to enumWord as the prefix to drop from the enum name.
    return enumWord(pb::Status_Name(status), status, "STATUS_");
}

Result<void> runContainerCreate(App& app, const ContainerCreateOptions& o) {
    // The project is checked before the language, so a missing project is the error reported even
    // when the language word is also bad.
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    auto language = languageOf(kLanguages, o.language);
    if (!language) return std::unexpected(language.error());
    pb::CreateContainerRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.set_language(static_cast<pb::Language>(*language));
    // Memory goes out in MB and CPU in millicores; with the flag defaults these are 512 and 500.
    req.mutable_resource_limits()->set_memory_mb(o.memory);
    req.mutable_resource_limits()->set_cpu_millicores(o.cpu);
    // Present even with internet off (then an empty message on the wire).
    req.mutable_network_config()->set_enable_network(o.internet);
    // Each --ports value becomes its own expose_ports entry, in the order given; repeated ports
    // are sent as they are.
    for (int32_t p : o.ports)
        req.add_expose_ports(p);
    // runCreate receives the in-progress, failure and success texts. The first callback sends the
    // request, and the second adds the status line once creation has succeeded.
    return runCreate(
        app, {"Creating container...", "failed to create container", "Container created"},
        [&] { return containerOf(app.clients().container().CreateContainer(req)); },
        [&app](const pb::Container& c) {
            app.printer->KeyValue("Status", formatContainerStatus(c.status()));
        });
}

Result<void> runContainerList(App& app, bool all) {
    pb::ListContainersRequest req;
    // Without --all, only the active project's containers are requested; with --all, project_id
    // stays unset in the request.
    if (!all) req.set_project_id(app.cfg->ActiveProject);
    return showList(
        app, {"failed to list containers", "No containers found"},
        app.clients().container().ListContainers(req), [](const pb::ListContainersResponse& reply) {
            output::Table table{{"ID", "NAME", "LANGUAGE", "STATUS", "CPU", "MEMORY", "CREATED"},
                                {}};
            // An absent resource_limits reads as zeros.
            for (const auto& c : reply.containers())
                table.Rows.push_back({c.id(), c.name(), languageText(c.language()),
                                      formatContainerStatus(c.status()),
                                      fmt::format("{}m", c.resource_limits().cpu_millicores()),
                                      fmt::format("{}MB", c.resource_limits().memory_mb()),
                                      formatDate(c.created_at().seconds())});
            return table;
        });
}

Result<void> runContainerGet(App& app, const std::string& nameOrID) {
    // runView resolves the name, fetches the container through getContainer using kGet's error
    // text, then runs this printer on the result.
    return runView(app, kContainer, nameOrID, kGet, getContainer, [&app](const pb::Container& c) {
        output::Printer& out = *app.printer;
        out.Title(c.name());
        out.KeyValue("ID", c.id());
        out.KeyValue("Status", formatContainerStatus(c.status()));
        out.KeyValue("Language", languageText(c.language()));
        out.NewLine();
        out.Title("Resources");
        out.KeyValue("CPU", fmt::format("{} millicores", c.resource_limits().cpu_millicores()));
        out.KeyValue("Memory", fmt::format("{} MB", c.resource_limits().memory_mb()));
        out.NewLine();
        out.KeyValue("Created", formatDateTime(c.created_at().seconds()));
    });
}

Result<void> runContainerDelete(App& app, const std::string& nameOrID, bool yes) {
    // The prompt names the container as the user typed it, not by its resolved ID; yes is passed
    // through together with the prompt.
    return runConfirmed(
        app, kContainer, nameOrID, yes,
        {"",
         fmt::format("Are you sure you want to delete container {}? [y/N] ", nameOrID),
         {"", "failed to delete container"},
         "Container deleted"},
        [](pb::ContainerServiceClient& c, const std::string& id) {
            return c.DeleteContainer(byID<pb::DeleteContainerRequest>(id));
        });
}

Result<void> runContainerStart(App& app, const std::string& nameOrID) {
    // Start and stop both resolve the name first and reuse containerOf, so a reply without a
    // container counts as an error; nameOfResource is passed in alongside.
    return runStateChange(
        app, kContainer, nameOrID,
        {"Starting container...", "failed to start container", "Container started"},
        [](pb::ContainerServiceClient& c, const std::string& id) {
            return containerOf(c.StartContainer(byID<pb::StartContainerRequest>(id)));
        },
        nameOfResource);
}

Result<void> runContainerStop(App& app, const std::string& nameOrID) {
    return runStateChange(
        app, kContainer, nameOrID,
        {"Stopping container...", "failed to stop container", "Container stopped"},
        [](pb::ContainerServiceClient& c, const std::string& id) {
            return containerOf(c.StopContainer(byID<pb::StopContainerRequest>(id)));
        },
        nameOfResource);
}

Result<void> runContainerShell(App& app, const std::string& nameOrID) {
    // describeRunning resolves and fetches the container, then applies this check. Only
    // STATUS_RUNNING passes; any other status fails, and the status word appears in the message.
    auto running = describeRunning(app, kContainer, nameOrID, kGet, getContainer,
                                   [](const pb::Container& c) -> Result<void> {
                                       if (c.status() == pb::STATUS_RUNNING) return {};
                                       return failf("container is not running (status: {})",
                                                    formatContainerStatus(c.status()));
                                   });
    if (!running) return std::unexpected(running.error());
    announceTerminal(app, "container " + running->resource.name());
    // The terminal is opened using the resolved ID; the name appears only in the announcement.
    return handOverContainerTerminal(app, running->id);
}

Result<void> runContainerExposePort(App& app, const ContainerPortOptions& o) {
    return runExposePort(
        app, resolvedPortTarget(app, resolveContainer, o.nameOrID, o.port),
        [&](const PortTarget& t) {
            pb::RegisterDevPortRequest req;
            req.set_container_id(t.id);
            req.set_port(t.port);
            // When --subdomain is not given, an empty string is sent.
            req.set_subdomain(o.subdomain);
            return app.clients().container().RegisterDevPort(req);
        },
        [&app](const pb::RegisterDevPortResponse& reply) {
            // On success, the only extra output is the URL the service returns.
            app.printer->KeyValue("URL", reply.url());
        });
}

Result<void> runContainerUnexposePort(App& app, const ContainerPortOptions& o) {
    // Unregistering needs only the container ID and the port; no subdomain is sent.
    return runUnexposePort(app, resolvedPortTarget(app, resolveContainer, o.nameOrID, o.port),
                           [&](const PortTarget& t) {
                               pb::UnregisterDevPortRequest req;
                               req.set_container_id(t.id);
                               req.set_port(t.port);
                               return app.clients().container().UnregisterDevPort(req);
                           });
}

// --- wiring -----------------------------------------------------------------------------------

namespace {

using Cmd = std::unique_ptr<cli::Command>;

void addCreateFlags(cli::FlagSet& f, ContainerCreateOptions& o) {
    languageFlag(f, &o.language, kLanguages);
    // These defaults match those in ContainerCreateOptions: 500 millicores (half a core) and 512
    // MB.
    f.int32Var(&o.cpu, "cpu", "", 500, "CPU in millicores (500 = 0.5 cores)");
    f.int32Var(&o.memory, "memory", "", 512, "memory in MB");
    f.boolVar(&o.internet, "internet", "", false, "enable internet access");
    f.int32SliceVar(&o.ports, "ports", "", {}, "ports to expose");
}

Cmd newExposePortCmd(App& app) {
    // The shared_ptr keeps the flag's string alive after this function returns. The flag writes
    // into it during parsing, and the run lambda, holding its own copy of the pointer, reads it
    // later at run time.
    auto subdomain = std::make_shared<std::string>();
    auto cmd =
        portCommand(app, "expose-port <name-or-id> <port>", "Expose a port from the container",
                    [subdomain](App& app, const std::string& c, const std::string& port) {
                        return runContainerExposePort(app, {c, port, *subdomain});
                    });
    // The flag is added after portCommand has built the command and binds to the same string the
    // lambda reads.
    cmd->flags().stringVar(subdomain.get(), "subdomain", "", "", "custom subdomain");
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newContainerCmd(App& app) {
    auto group = std::make_unique<cli::Command>("container", "Manage ephemeral containers");
    group->longHelp = kContainerLong;
    group->add(createCommand(app, "Create a new ephemeral container", kCreateLong, addCreateFlags,
                             runContainerCreate));
    group->add(listCommand(app, "List containers", runContainerList));
    group->add(oneArgCommand(app, "get <name-or-id>", "Get container details", runContainerGet));
    group->add(
        confirmedCommand(app, "delete <name-or-id>", "Delete a container", runContainerDelete));
    group->add(
        oneArgCommand(app, "start <name-or-id>", "Start a stopped container", runContainerStart));
    group->add(
        oneArgCommand(app, "stop <name-or-id>", "Stop a running container", runContainerStop));
    group->add(newContainerExecCmd(app));
    auto shell = oneArgCommand(app, "shell <name-or-id>",
                               "Open an interactive shell in a container", runContainerShell);
    shell->longHelp = kShellLong;
    group->add(std::move(shell));
    group->add(newExposePortCmd(app));
    group->add(portCommand(app, "unexpose-port <name-or-id> <port>", "Remove an exposed port",
                           [](App& app, const std::string& c, const std::string& port) {
                               // Passes an empty subdomain, which runContainerUnexposePort does
                               // not read.
                               return runContainerUnexposePort(app, {c, port, ""});
                           }));
    // proxyCommand receives a host suffix, the resource word, the proxy target kind and the
    // resolver.
    group->add(proxyCommand(
        app, {".container.corlane", "container", SSHProxyTargetContainer, resolveContainer}));
    // Called only after every subcommand has been added to the group.
    completeNames(app, *group, Named::Container);
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
