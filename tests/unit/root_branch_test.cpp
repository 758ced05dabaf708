// The program builds only the branch of the command tree that its command line names: whatever
// the line, the run must print and end exactly as it does with the whole tree.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cmd/root.h"
#include "tests/unit/command_harness.h"

namespace vesk::cmd {
namespace {

using Tree = CommandHarness::Tree;

// Every top-level word: those the branch table knows and those the whole tree answers to (a
// word only one of them has is where the two would part).
std::set<std::string> allWords(std::set<std::string>& groups) {
    std::ostringstream out, err;
    std::istringstream in;
    App app(out, err, in, [](const std::string&) { return std::nullopt; });
    auto root = newRootCmd(app);
    std::set<std::string> words;
    for (const auto& c : root->commands()) {
        words.insert(c->name());
        words.insert(c->aliases.begin(), c->aliases.end());
        if (!c->runnable()) {
            groups.insert(c->name());
            groups.insert(c->aliases.begin(), c->aliases.end());
        }
    }
    for (auto w : topLevelWords())
        words.insert(std::string(w));
    return words;
}

TEST(RootBranch, EveryCommandLineRunsAsWithTheWholeTree) {
    CommandHarness h;
    std::set<std::string> groups;
    std::vector<std::vector<std::string>> lines = {
        {},
        {"version"},
        {"config", "get", "output_format"},
        {"config", "path"},
        {"ls"},
        {"workspace", "list"},
        {"-o", "json", "version"},
        {"--help"},
        {"no-such-command"},
        {"help", "workspace"},
        {"__complete", ""},
        {"__complete", "w"},
        {"__complete", "workspace"},
        {"__complete", "ws", "li"},
        {"__complete", "workspace", "get", ""},
        {"__complete", "no-such-command", ""},
        {"__completeNoDesc", "vm", ""},
    };
    for (const auto& w : allWords(groups)) {
        lines.push_back({w, "--help"});
        lines.push_back({w, "--no-such-flag"});
        lines.push_back({"__complete", w, ""});
        lines.push_back({"__complete", w, "-"});
        lines.push_back({"__complete", w, "--output", ""});
        // Only groups run bare or with a stray word: a command would act.
        if (groups.count(w)) {
            lines.push_back({w});
            lines.push_back({w, "no-such-command"});
        }
    }
    for (const auto& args : lines) {
        std::string line;
        for (const auto& a : args)
            line += " " + (a.empty() ? std::string("''") : a);
        SCOPED_TRACE("vesk" + line);
        auto whole = h.run(args, "", Tree::Whole);
        auto branch = h.run(args, "", Tree::ForCommandLine);
        EXPECT_EQ(branch.status, whole.status);
        EXPECT_EQ(branch.out, whole.out);
        EXPECT_EQ(branch.err, whole.err);
    }
}

}  // namespace
}  // namespace vesk::cmd
