/*
 * Builds the two command shapes that resource groups share: one that passes its single argument to
 * an action, and `list`/`ls`, which passes the --all flag. Actions are plain function pointers,
 * and App is captured by reference.
 */
#include "internal/cmd/command_kit.h"

#include "internal/cli/args.h"

namespace vesk::cmd {

std::unique_ptr<cli::Command> oneArgCommand(App& app, const char* use, const char* shortHelp,
                                            OneArgAction action) {
    auto cmd = std::make_unique<cli::Command>(use, shortHelp);
    cmd->argsRule = cli::exactArgs(1);
    cmd->run = [&app, action](cli::Command&, const cli::Args& a) { return action(app, a[0]); };
    return cmd;
}

std::unique_ptr<cli::Command> listCommand(App& app, const char* shortHelp, ListAction action) {
    auto cmd = std::make_unique<cli::Command>("list", shortHelp);
    cmd->aliases = {"ls"};
    // Shared so the flag's target lives as long as the run lambda that reads it.
    auto all = std::make_shared<bool>(false);
    cmd->flags().boolVar(all.get(), "all", "a", false, "list from all projects");
    cmd->run = [&app, all, action](cli::Command&, const cli::Args&) { return action(app, *all); };
    return cmd;
}

}  // namespace vesk::cmd
