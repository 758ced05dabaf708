// One way to write the commands every kind of resource has: list, get, delete with
// confirmation, start and stop. A group describes its kind once (its resolver and its service)
// and gives each command its call and its words; commands whose behaviour is special keep their
// own code beside these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cli/command.h"
#include "internal/client/services.h"
#include "internal/cmd/app.h"
#include "internal/output/printer.h"
#include "internal/output/spinner.h"
#include "internal/util/error.h"

namespace vesk::cmd {

using Resolver = Result<std::string> (*)(App& app, const std::string& nameOrID);

// A kind of resource: how a <name-or-id> becomes an ID, and the service its calls go to.
template <typename Client>
struct ResourceKind {
    Resolver resolve;
    Client& (client::Services::*service)();

    Client& client(App& app) const { return (app.clients().*service)(); }
};

// Runs `call` with a spinner showing `message` (none when empty); the spinner is gone before
// the result comes back.
template <typename Call>
auto withSpinner(App& app, std::string_view message, Call&& call) -> decltype(call()) {
    if (message.empty()) return call();
    auto spinner = output::NewSimpleSpinner(std::string(message), app.out);
    spinner->Start();
    auto result = call();
    spinner->Stop();
    return result;
}

// How one call on a resolved resource goes: the spinner's message (empty: none) and the words
// that wrap its failure ("failed to start database").
struct CallText {
    std::string_view spinner;
    std::string_view failure;
};

// Resolves `nameOrID` and makes `call(client, id)` as `text` says.
template <typename Client, typename Call>
auto callResolved(App& app, const ResourceKind<Client>& kind, const std::string& nameOrID,
                  CallText text, Call&& call)
    -> decltype(call(std::declval<Client&>(), std::declval<const std::string&>())) {
    auto id = kind.resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    Client& client = kind.client(app);
    auto reply = withSpinner(app, text.spinner, [&] { return call(client, *id); });
    if (!reply) return failWrap(text.failure, reply.error());
    return reply;
}

// get, credentials, backup: one call on the resolved resource whose reply `show` prints.
template <typename Client, typename Call, typename Show>
Result<void> runView(App& app, const ResourceKind<Client>& kind, const std::string& nameOrID,
                     CallText text, Call&& call, Show&& show) {
    auto reply = callResolved(app, kind, nameOrID, text, std::forward<Call>(call));
    if (!reply) return std::unexpected(reply.error());
    show(*reply);
    return {};
}

// start and stop: the call under its spinner, then "<done>: <name>". `nameOf(reply)` is the
// resource's name, or why the reply does not carry it.
struct StateChangeText {
    std::string_view spinner;  // "Starting workspace..."
    std::string_view failure;  // "failed to start workspace"
    std::string_view done;     // "Workspace started"
};

template <typename Client, typename Call, typename NameOf>
Result<void> runStateChange(App& app, const ResourceKind<Client>& kind, const std::string& nameOrID,
                            const StateChangeText& text, Call&& call, NameOf&& nameOf) {
    auto name = callResolved(app, kind, nameOrID, {text.spinner, text.failure},
                             [&](Client& c, const std::string& id) -> Result<std::string> {
                                 auto reply = call(c, id);
                                 if (!reply) return std::unexpected(reply.error());
                                 return nameOf(*reply);
                             });
    if (!name) return std::unexpected(name.error());
    app.printer->Success("{}: {}", text.done, *name);
    return {};
}

// list: the listing's failure wrapped in `failure`; `empty` as information when the table has
// no rows, else the table.
struct ListText {
    std::string_view failure;  // "failed to list workspaces"
    std::string_view empty;    // "No workspaces found"
};

template <typename Reply, typename ToTable>
Result<void> showList(App& app, const ListText& text, const Result<Reply>& reply,
                      ToTable&& toTable) {
    if (!reply) return failWrap(text.failure, reply.error());
    output::Table table = toTable(*reply);
    if (table.Rows.empty()) {
        app.printer->Info("{}", text.empty);
        return {};
    }
    return app.printer->Print(table);
}

// The question before a destructive call: false (after "Cancelled") unless answered "y" or
// "Y". The warning line (none when empty) comes first.
bool confirmDestruction(App& app, std::string_view warning, std::string_view prompt);

// delete and flush: after resolution and unless `yes`, the warning and the question (already
// worded); then the call and the success line.
struct ConfirmedText {
    std::string_view warning;  // empty: none
    std::string prompt;
    CallText call;
    std::string_view done;
};

template <typename Client, typename Call>
Result<void> runConfirmed(App& app, const ResourceKind<Client>& kind, const std::string& nameOrID,
                          bool yes, const ConfirmedText& text, Call&& call) {
    auto id = kind.resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    if (!yes && !confirmDestruction(app, text.warning, text.prompt)) return {};
    Client& client = kind.client(app);
    auto reply = withSpinner(app, text.call.spinner, [&] { return call(client, *id); });
    if (!reply) return failWrap(text.call.failure, reply.error());
    app.printer->Success("{}", text.done);
    return {};
}

// A request carrying only the resolved ID.
template <typename Request>
Request byID(const std::string& id) {
    Request req;
    req.set_id(id);
    return req;
}

// A call that sends only the resolved ID.
template <typename Client, typename Request, typename Response>
auto callByID(Result<Response> (Client::*method)(const Request&)) {
    return [method](Client& c, const std::string& id) { return (c.*method)(byID<Request>(id)); };
}

// The shapes of the commands.

using OneArgAction = std::function<Result<void>(App&, const std::string& arg)>;
using ListAction = std::function<Result<void>(App&, bool all)>;
using ConfirmedAction = std::function<Result<void>(App&, const std::string& arg, bool yes)>;

// Exactly one argument and no flags of its own.
std::unique_ptr<cli::Command> oneArgCommand(App& app, const char* use, const char* shortHelp,
                                            OneArgAction action);

// `list` (alias `ls`) with `--all`/`-a` "list from all projects".
std::unique_ptr<cli::Command> listCommand(App& app, const char* shortHelp, ListAction action);

// Exactly one argument and `-y/--yes` "skip confirmation".
std::unique_ptr<cli::Command> confirmedCommand(App& app, const char* use, const char* shortHelp,
                                               ConfirmedAction action);

}  // namespace vesk::cmd
