#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cmd/app.h"

namespace vesk::cmd {

// The whole command tree, wired to `app`.
std::unique_ptr<cli::Command> newRootCmd(App& app);

// The tree as far as the command line `args` (the words after the program's name) needs it:
// the root with the one top-level command that its first word names, when that command never
// looks at the others; the whole tree otherwise. The run prints the same either way, and
// building one branch is a small part of building them all.
std::unique_ptr<cli::Command> newRootCmdFor(App& app, const cli::Args& args);

// Every word that names a top-level command (names and aliases), as newRootCmdFor knows them.
std::vector<std::string_view> topLevelWords();

// The root's persistent pre-run: load the configuration and build the printer.
Result<void> preRun(App& app, const cli::Command& cmd);

// The five lines `vesk version` prints.
std::string versionText();

// Group constructors, one per command group.
std::unique_ptr<cli::Command> newVersionCmd(App& app);
std::unique_ptr<cli::Command> newCompletionCmd(App& app);
std::unique_ptr<cli::Command> newConfigCmd(App& app);
std::unique_ptr<cli::Command> newAuthCmd(App& app);
std::unique_ptr<cli::Command> newLoginCmd(App& app);   // top-level `login`, with the method menu
std::unique_ptr<cli::Command> newLogoutCmd(App& app);  // `logout`, also under `auth`
std::unique_ptr<cli::Command> newProjectCmd(App& app);
std::unique_ptr<cli::Command> newLsCmd(App& app);  // top-level shortcut for `project list`
std::unique_ptr<cli::Command> newStorageCmd(App& app);
std::unique_ptr<cli::Command> newUpdateCmd(App& app);
std::unique_ptr<cli::Command> newVMCmd(App& app);
std::unique_ptr<cli::Command> newNetworkCmd(App& app);
std::unique_ptr<cli::Command> newPostgresCmd(App& app);
std::unique_ptr<cli::Command> newRedisCmd(App& app);
std::unique_ptr<cli::Command> newVectorDBCmd(App& app);
std::unique_ptr<cli::Command> newProxyCmd(App& app);  // hidden ProxyCommand for VMs
std::unique_ptr<cli::Command> newSSHCmd(App& app);
std::unique_ptr<cli::Command> newWorkspaceCmd(App& app);
std::unique_ptr<cli::Command> newContainerCmd(App& app);

}  // namespace vesk::cmd
