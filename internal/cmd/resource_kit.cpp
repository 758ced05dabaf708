/*
 * Builds the three command shapes that resource groups share. Each shape stores its action in the
 * run lambda and passes it the App captured by reference, so the App must outlive the commands.
 * Flag values live in shared booleans, bound to the flag set and captured by the lambda, and are
 * read only when the command runs.
 */
#include "internal/cmd/resource_kit.h"

#include "internal/cli/args.h"
#include "internal/cmd/prompt.h"

namespace vesk::cmd {

// The warning line is printed only when it is non-empty, and always before the question.
bool confirmDestruction(App& app, std::string_view warning, std::string_view prompt) {
    if (!warning.empty()) app.printer->Warn("{}", warning);
    return confirm(app, prompt);
}

std::unique_ptr<cli::Command> oneArgCommand(App& app, const char* use, const char* shortHelp,
                                            OneArgAction action) {
    auto cmd = std::make_unique<cli::Command>(use, shortHelp);
    cmd->argsRule = cli::exactArgs(1);
    // The action is moved into the lambda, which owns it for the command's lifetime.
    cmd->run = [&app, action = std::move(action)](cli::Command&, const cli::Args& a) {
        return action(app, a[0]);
    };
    return cmd;
}

std::unique_ptr<cli::Command> listCommand(App& app, const char* shortHelp, ListAction action) {
    auto cmd = std::make_unique<cli::Command>("list", shortHelp);
    cmd->aliases = {"ls"};
    // Shared so that the bound flag and the run lambda see the same value after parsing.
    auto all = std::make_shared<bool>(false);
    cmd->flags().boolVar(all.get(), "all", "a", false, "list from all projects");
    cmd->run = [&app, all, action = std::move(action)](cli::Command&, const cli::Args&) {
        return action(app, *all);
    };
    return cmd;
}

std::unique_ptr<cli::Command> confirmedCommand(App& app, const char* use, const char* shortHelp,
                                               ConfirmedAction action) {
    auto cmd = std::make_unique<cli::Command>(use, shortHelp);
    cmd->argsRule = cli::exactArgs(1);
    // Same pattern as --all: the flag writes through the pointer, and the lambda reads it at run
    // time.
    auto yes = std::make_shared<bool>(false);
    cmd->flags().boolVar(yes.get(), "yes", "y", false, "skip confirmation");
    cmd->run = [&app, yes, action = std::move(action)](cli::Command&, const cli::Args& a) {
        return action(app, a[0], *yes);
    };
    return cmd;
}

}  // namespace vesk::cmd
