// What the compute groups (workspaces, containers, VMs) have in common beyond resource_kit.h:
// create, reaching a running resource, exposed ports, and the hidden `proxy` command that ssh
// runs. A group describes its words and its calls; commands whose texts differ keep their own
// code beside these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/cli/args.h"
#include "internal/cli/command.h"
#include "internal/cmd/app.h"
#include "internal/cmd/resource_kit.h"
#include "internal/cmd/sshproxy.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// --- create ------------------------------------------------------------------------------------

// The languages of a kind: how a --language word reads (0: not one of them), and the words the
// flag offers, which are also the ones an unknown word is told are valid.
struct LanguageWords {
    int (*parse)(std::string_view word);
    std::vector<std::string> offered;
};

// --language/-l, "python" unless given, offering `words.offered` on Tab.
void languageFlag(cli::FlagSet& flags, std::string* target, const LanguageWords& words);

// The language number of `word`, or "invalid language: <word> (valid: ...)".
Result<int> languageOf(const LanguageWords& words, const std::string& word);

// `create <name>`: the flags that `addFlags` declares fill an `Options`, the argument its name.
template <typename Options>
std::unique_ptr<cli::Command> createCommand(App& app, const char* shortHelp, const char* longHelp,
                                            void (*addFlags)(cli::FlagSet&, Options&),
                                            Result<void> (*run)(App&, const Options&)) {
    auto cmd = std::make_unique<cli::Command>("create <name>", shortHelp);
    cmd->longHelp = longHelp;
    cmd->argsRule = cli::exactArgs(1);
    auto o = std::make_shared<Options>();
    addFlags(cmd->flags(), *o);
    cmd->run = [&app, o, run](cli::Command&, const cli::Args& a) {
        o->name = a[0];
        return run(app, *o);
    };
    return cmd;
}

// The create call under its spinner, then "<done>: <name>", the new ID, and what `show` adds.
template <typename Call, typename Show>
Result<void> runCreate(App& app, const StateChangeText& text, Call&& call, Show&& show) {
    auto made = withSpinner(app, text.spinner, std::forward<Call>(call));
    if (!made) return failWrap(text.failure, made.error());
    app.printer->Success("{}: {}", text.done, made->name());
    app.printer->KeyValue("ID", made->id());
    show(*made);
    return {};
}

// The name of a resource that a start or stop call gave back, for runStateChange.
inline constexpr auto nameOfResource = [](const auto& resource) -> Result<std::string> {
    return resource.name();
};

// --- a running resource ------------------------------------------------------------------------

// A resource as its get call described it, with the ID its name resolved to.
template <typename Message>
struct Described {
    std::string id;
    Message resource;
};

// Resolves `nameOrID` and describes it with `get` (its failure worded as `text` says); `check`
// then turns away a resource that is not running, in the group's own words.
template <typename Client, typename Get, typename Check>
auto describeRunning(App& app, const ResourceKind<Client>& kind, const std::string& nameOrID,
                     CallText text, Get&& get, Check&& check)
    -> Result<
        Described<typename std::invoke_result_t<Get&, Client&, const std::string&>::value_type>> {
    std::string id;
    auto resource =
        callResolved(app, kind, nameOrID, text, [&](Client& client, const std::string& resolved) {
            id = resolved;
            return get(client, resolved);
        });
    if (!resource) return std::unexpected(resource.error());
    if (auto ok = check(*resource); !ok) return std::unexpected(ok.error());
    return Described<std::remove_cvref_t<decltype(*resource)>>{std::move(id), std::move(*resource)};
}

// The lines before an interactive terminal takes over: "Connecting to <what>..." and the way out.
void announceTerminal(App& app, std::string_view what);

// --- exposed ports -----------------------------------------------------------------------------

// The resource and the port an expose-port or unexpose-port call is about.
struct PortTarget {
    std::string id;
    int32_t port = 0;
};

// The resource as typed (sent without resolution) and the port read by the port rule.
Result<PortTarget> typedPortTarget(const std::string& id, const std::string& portText);

// The resource resolved first, then the port: an unknown resource is reported even when the
// port text is bad too.
Result<PortTarget> resolvedPortTarget(App& app, Resolver resolve, const std::string& nameOrID,
                                      const std::string& portText);

// expose-port: `call(target)`, then "Port <n> exposed" and what `show` prints of the reply.
template <typename Call, typename Show>
Result<void> runExposePort(App& app, const Result<PortTarget>& target, Call&& call, Show&& show) {
    if (!target) return std::unexpected(target.error());
    auto reply = call(*target);
    if (!reply) return failWrap("failed to expose port", reply.error());
    app.printer->Success("Port {} exposed", target->port);
    show(*reply);
    return {};
}

// What expose-port shows of a reply that carries a URL and a host name.
inline auto showURLAndHostname(App& app) {
    return [&app](const auto& reply) {
        app.printer->KeyValue("URL", reply.url());
        app.printer->KeyValue("Hostname", reply.hostname());
    };
}

// unexpose-port: `call(target)`, then "Port <n> unexposed".
template <typename Call>
Result<void> runUnexposePort(App& app, const Result<PortTarget>& target, Call&& call) {
    if (!target) return std::unexpected(target.error());
    auto reply = call(*target);
    if (!reply) return failWrap("failed to unexpose port", reply.error());
    app.printer->Success("Port {} unexposed", target->port);
    return {};
}

// list-ports, for showList.
inline constexpr ListText kPortListText{"failed to list ports", "No ports exposed"};

using PortAction =
    std::function<Result<void>(App&, const std::string& resource, const std::string& port)>;

// `<verb> <resource> <port>`: exactly two arguments; the flags are the caller's to add.
std::unique_ptr<cli::Command> portCommand(App& app, const char* use, const char* shortHelp,
                                          PortAction action);

// --- proxy -------------------------------------------------------------------------------------

// The hidden `proxy <host>` that ssh runs as its ProxyCommand for hosts ending in `kind.suffix`.
std::unique_ptr<cli::Command> proxyCommand(App& app, ProxyCommandKind kind);

}  // namespace vesk::cmd
