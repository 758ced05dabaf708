// The commands every tree gets: "help [command]" and the hidden completion-request commands.
#include <algorithm>

#include "internal/cli/command.h"
#include "internal/cli/complete.h"

namespace vesk::cli {

// Each default command is added only when the root has no child of that name, so a tree that
// already defines "help" or "__complete" keeps its own, and a second call adds nothing.
void addDefaultCommands(Command& root, Streams streams) {
    if (!root.findChild("help")) {
        auto help = std::make_unique<Command>("help [command]", "Help about any command");
        help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                         root.name() + " help [path to command] for full details.";
        help->markHelpCommand();
        help->run = [streams](Command& self, const Args& args) -> Result<void> {
            Command& top = self.root();
            auto found = find(top, args);
            if (!found) {
                std::string topic = "[";
                // Quotes each requested word in back quotes; for args {"a","b"} the message reads
                // "Unknown help topic [`a` `b`]", followed by the root's usage text.
                for (std::size_t i = 0; i < args.size(); ++i)
                    topic += (i ? " `" : "`") + args[i] + "`";
                streams.err << "Unknown help topic " << topic << "]\n";
                streams.err << top.usageString();
                // An unknown topic is reported on the error stream but still returns success.
                return {};
            }
            found->cmd->ensureHelpFlag();
            streams.out << found->cmd->helpString();
            return {};
        };
        help->completeArgs = [](const CompletionRequest& r, int* directive) {
            std::vector<std::string> out;
            *directive = kCompNoFileComp;
            auto found = find(const_cast<Command&>(r.cmd).root(), r.args);
            if (!found) return out;
            // Offers the children of the command the typed words resolve to, filtered by the typed
            // prefix; each candidate is "name\tshortHelp" so the shell can show a description.
            for (Command* c : found->cmd->sortedCommands())
                if ((c->isAvailable() || c->isHelpCommand()) && c->name().starts_with(r.toComplete))
                    out.push_back(c->name() + "\t" + c->shortHelp);
            return out;
        };
        root.add(std::move(help));
    }

    if (!root.findChild("__complete")) {
        auto req = std::make_unique<Command>(
            "__complete [command-line]",
            "Request shell completion choices for the specified command-line");
        // The alias reaches the same command; run checks calledAs to decide whether descriptions
        // are printed.
        req->aliases = {"__completeNoDesc"};
        req->hidden = true;
        // Flag parsing is off so the command-line being completed, flags included, arrives whole
        // as args.
        req->disableFlagParsing = true;
        req->longHelp =
            "__complete is a special command that is used by the shell completion logic\n"
            "to request completion choices for the specified command-line.";
        req->run = [streams](Command& self, const Args& args) -> Result<void> {
            Completions c = complete(self.root(), args);
            streams.out << formatCompletions(c, self.calledAs() != "__completeNoDesc");
            // The directive goes to the error stream so the output stream carries only the
            // candidates.
            streams.err << "Completion ended with directive: " << directiveNames(c.directive)
                        << "\n";
            return {};
        };
        root.add(std::move(req));
    }
}

}  // namespace vesk::cli
