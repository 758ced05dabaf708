#include "internal/cmd/root.h"

#include "internal/cmd/manpages.h"
#include "internal/output/style.h"

namespace vesk::cmd {

namespace {

constexpr const char* kRootLong =
    "vesk is the command-line interface for the Corlane Cloud Platform.\n"
    "\n"
    "Manage workspaces, containers, VMs, databases, storage, and networks\n"
    "with a simple and consistent interface.\n"
    "\n"
    "Get started:\n"
    "  vesk login                Login to your account\n"
    "  vesk workspace create ws  Create a workspace";

bool skipsConfiguration(const cli::Command& cmd) {
    // Completion scripts must work with a missing or broken configuration, and so must the
    // completion requests the scripts send on every Tab and the build's manual pages.
    if (cmd.name() == "completion" || cmd.name() == "__complete" || cmd.name() == "__man")
        return true;
    return cmd.parent() && cmd.parent()->name() == "completion";
}

}  // namespace

Result<void> preRun(App& app, const cli::Command& cmd) {
    if (skipsConfiguration(cmd)) return {};
    if (auto loaded = loadRunConfig(app); !loaded) return loaded;
    std::string format = app.cfg->OutputFormat.empty() ? "table" : app.cfg->OutputFormat;
    app.printer = std::make_unique<output::Printer>(
        format, !app.noColor, output::detectColorProfile(app.stdoutFd, app.getenv), app.out,
        app.err);
    return {};
}

std::unique_ptr<cli::Command> newRootCmd(App& app) {
    auto root = std::make_unique<cli::Command>("vesk", "Corlane Cloud Platform CLI");
    root->longHelp = kRootLong;
    auto& pf = root->persistentFlags();
    pf.stringVar(&app.cfgFile, "config", "", "",
                 "config file (default is ~/.config/vesk/config.yaml)");
    pf.stringVar(&app.outputFormat, "output", "o", "",
                 "output format: table, json, yaml (default table)");
    pf.boolVar(&app.verbose, "verbose", "v", false, "verbose output");
    pf.boolVar(&app.noColor, "no-color", "", false, "disable color output");
    pf.lookup("output")->completions = {"table", "json", "yaml"};
    root->persistentPreRun = [&app](cli::Command& cmd, const cli::Args&) {
        return preRun(app, cmd);
    };

    root->add(newVersionCmd(app));
    root->add(newCompletionCmd(app));
    root->add(newConfigCmd(app));
    root->add(newAuthCmd(app));
    root->add(newLoginCmd(app));
    root->add(newLogoutCmd(app));
    root->add(newProjectCmd(app));
    root->add(newLsCmd(app));
    root->add(newStorageCmd(app));
    root->add(newUpdateCmd(app));
    root->add(newVMCmd(app));
    root->add(newNetworkCmd(app));
    root->add(newPostgresCmd(app));
    root->add(newRedisCmd(app));
    root->add(newVectorDBCmd(app));
    root->add(newProxyCmd(app));
    root->add(newSSHCmd(app));
    root->add(newWorkspaceCmd(app));
    root->add(newContainerCmd(app));
    root->add(newManCmd());

    cli::addDefaultCommands(*root, {app.out, app.err});
    return root;
}

}  // namespace vesk::cmd
