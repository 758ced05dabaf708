#include "internal/cmd/root.h"

#include <algorithm>
#include <string_view>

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

namespace {

using Builder = std::unique_ptr<cli::Command> (*)(App&);

// The top-level commands in the order the root holds them, each with the words that name it
// (its name, then its aliases, separated by spaces). The aliases are given here only, so that
// the branch a command line needs is found without building any command.
struct TopLevel {
    std::string_view words;
    Builder make;
    // It walks every command (completion scripts, manual pages), so it needs the whole tree.
    bool needsWholeTree = false;
};

constexpr TopLevel kTopLevel[] = {
    {"version", newVersionCmd},
    {"completion", newCompletionCmd, true},
    {"config", newConfigCmd},
    {"auth", newAuthCmd},
    {"login", newLoginCmd},
    {"logout", newLogoutCmd},
    {"project proj p", newProjectCmd},
    {"ls", newLsCmd},
    {"storage s3 store", newStorageCmd},
    {"update", newUpdateCmd},
    {"vm", newVMCmd},
    {"network net", newNetworkCmd},
    {"postgres pg", newPostgresCmd},
    {"redis", newRedisCmd},
    {"vectordb vector qdrant", newVectorDBCmd},
    {"proxy", newProxyCmd},
    {"ssh", newSSHCmd},
    {"workspace ws w", newWorkspaceCmd},
    {"container cont c", newContainerCmd},
    {"__man", [](App&) { return newManCmd(); }, true},
};

std::vector<std::string_view> splitWords(std::string_view words) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0, end; start < words.size(); start = end + 1) {
        end = std::min(words.find(' ', start), words.size());
        out.push_back(words.substr(start, end - start));
    }
    return out;
}

// The one top-level command a command line needs: the one its first word names, or, for a
// completion request, the one named by the word after `__complete` when another word follows
// (the last word is the one being completed, and may be a partial name).
const TopLevel* branchFor(const cli::Args& args) {
    std::size_t at = 0;
    if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
        if (args.size() < 3) return nullptr;
        at = 1;
    }
    if (args.size() <= at) return nullptr;
    for (const auto& t : kTopLevel) {
        if (t.needsWholeTree) continue;
        for (std::string_view w : splitWords(t.words))
            if (w == args[at]) return &t;
    }
    return nullptr;
}

std::unique_ptr<cli::Command> buildRoot(App& app, const TopLevel* only) {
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

    for (const auto& t : kTopLevel) {
        if (only && only != &t) continue;
        auto cmd = t.make(app);
        auto words = splitWords(t.words);
        cmd->aliases.assign(words.begin() + 1, words.end());
        root->add(std::move(cmd));
    }

    cli::addDefaultCommands(*root, {app.out, app.err});
    return root;
}

}  // namespace

std::unique_ptr<cli::Command> newRootCmd(App& app) {
    return buildRoot(app, nullptr);
}

std::unique_ptr<cli::Command> newRootCmdFor(App& app, const cli::Args& args) {
    return buildRoot(app, branchFor(args));
}

std::vector<std::string_view> topLevelWords() {
    std::vector<std::string_view> words;
    for (const auto& t : kTopLevel)
        for (std::string_view w : splitWords(t.words))
            words.push_back(w);
    return words;
}

}  // namespace vesk::cmd
