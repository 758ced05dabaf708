#pragma once

#include <memory>

#include "internal/cli/command.h"
#include "internal/cmd/app.h"

namespace vesk::cmd {

// The whole command tree, wired to `app`.
std::unique_ptr<cli::Command> newRootCmd(App& app);

// The root's persistent pre-run: load the configuration and build the printer.
Result<void> preRun(App& app, const cli::Command& cmd);

// The five lines `vesk version` prints.
std::string versionText();

// Group constructors, one per command group.
std::unique_ptr<cli::Command> newVersionCmd(App& app);
std::unique_ptr<cli::Command> newCompletionCmd(App& app);
std::unique_ptr<cli::Command> newConfigCmd(App& app);

}  // namespace vesk::cmd
