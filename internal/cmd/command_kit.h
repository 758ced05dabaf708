// Small pieces that the resource command groups wire the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/command.h"
#include "internal/cmd/app.h"
#include "internal/output/spinner.h"
#include "internal/util/ascii.h"
#include "internal/util/error.h"

namespace vesk::cmd {

using OneArgAction = Result<void> (*)(App&, const std::string&);
using ListAction = Result<void> (*)(App&, bool all);

// A command of exactly one argument and no flags of its own.
std::unique_ptr<cli::Command> oneArgCommand(App& app, const char* use, const char* shortHelp,
                                            OneArgAction action);

// `list` (alias `ls`) with `--all`/`-a` "list from all projects".
std::unique_ptr<cli::Command> listCommand(App& app, const char* shortHelp, ListAction action);

// start and stop of a resource: resolve, call under a spinner, then "<done>: <name>".
// `call(id)` returns the resource's name as the reply carries it, or the call's error.
struct StateChangeWords {
    std::string_view spinner;  // "Starting workspace..."
    std::string_view failure;  // "failed to start workspace"
    std::string_view done;     // "Workspace started"
};

template <typename Resolve, typename Call>
Result<void> changeState(App& app, const std::string& nameOrID, Resolve resolve,
                         const StateChangeWords& words, Call call) {
    auto id = resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    auto spinner = output::NewSimpleSpinner(std::string(words.spinner), app.out);
    spinner->Start();
    Result<std::string> name = call(*id);
    spinner->Stop();
    if (!name) return failWrap(words.failure, name.error());
    app.printer->Success("{}: {}", words.done, *name);
    return {};
}

}  // namespace vesk::cmd
