/*
 * Defines the `completion` command, which writes a completion script for bash, zsh, fish or
 * PowerShell to app.out. The argument rule admits exactly one word from validArgs, so the run
 * function only ever sees those four and its final branch serves powershell.
 */
#include "internal/cli/args.h"
#include "internal/cli/completion_scripts.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace {

// Long help with per-shell steps to load the script now or for every session.
constexpr const char* kCompletionLong = R"(To load completions:

Bash:

  $ source <(vesk completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ vesk completion bash > /etc/bash_completion.d/vesk
  # macOS:
  $ vesk completion bash > $(brew --prefix)/etc/bash_completion.d/vesk

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ vesk completion zsh > "${fpath[1]}/_vesk"

  # You will need to start a new shell for this setup to take effect.

Fish:

  $ vesk completion fish | source

  # To load completions for each session, execute once:
  $ vesk completion fish > ~/.config/fish/completions/vesk.fish

PowerShell:

  PS> vesk completion powershell | Out-String | Invoke-Expression

  # To load completions for every new session, run:
  PS> vesk completion powershell > vesk.ps1
  # and source this file from your PowerShell profile.
)";

}  // namespace

std::unique_ptr<cli::Command> newCompletionCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("completion [bash|zsh|fish|powershell]",
                                              "Generate shell completion scripts");
    cmd->longHelp = kCompletionLong;
    cmd->disableFlagsInUseLine = true;
    cmd->validArgs = {"bash", "zsh", "fish", "powershell"};
    // matchAll applies both rules, so a missing, extra or unknown shell argument fails before run
    // is called.
    cmd->argsRule = cli::matchAll({cli::exactArgs(1), cli::onlyValidArgs()});
    // Needs no configuration or clients, which matters because the pre-run step leaves cfg empty
    // under `completion`.
    cmd->run = [&app](cli::Command& self, const cli::Args& args) -> Result<void> {
        // Scripts always cover the whole tree, from the root.
        const std::string program = self.root().name();
        const std::string& shell = args[0];
        if (shell == "bash") app.out << cli::bashCompletionScript(program);
        else if (shell == "zsh") app.out << cli::zshCompletionScript(program);
        else if (shell == "fish") app.out << cli::fishCompletionScript(program);
        else app.out << cli::powershellCompletionScript(program);
        return {};
    };
    return cmd;
}

}  // namespace vesk::cmd
