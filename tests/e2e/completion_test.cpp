// Shell completion as users get it: each generated script loaded into the real shell (bash,
// zsh, fish), asking either the real program or a stand-in with canned answers for candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "harness.h"
#include "internal/cli/completion_scripts.h"
#include "shell_completion.h"

namespace vesk::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Takes its argument by value, so the caller's vector is left unchanged. Sorting lets a comparison
// ignore the order in which a shell returns candidates.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A home directory, a working directory holding a few files, and "fake-prog": a stand-in
// program that records its arguments and answers every request with the reply a test sets.
class CompletionE2E : public ::testing::Test {
  protected:
    // The file names give known answers to the prefixes the cases type. "no" matches only
    // notes.txt; "conf" matches conf.yaml and conf.txt, which share "conf."; "sub" matches subdir
    // and subfile; and "xf" matches xfile, which shows whether file fallback was suppressed.
    void SetUp() override {
        writeFile(work("conf.yaml"), "");
        writeFile(work("conf.txt"), "");
        writeFile(work("notes.txt"), "");
        writeFile(work("xfile"), "");
        writeFile(work("subfile"), "");
        std::filesystem::create_directories(work("subdir/inner"));
        // fake-prog wraps each argument in brackets and overwrites the args file on every run, so
        // an empty argument appears as "[]". It then prints the reply file as its whole answer.
        writeFile(dir_.file("bin/fake-prog"),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " +
                      shellQuote(dir_.file("args")) + "\ncat " + shellQuote(dir_.file("reply")) +
                      "\n",
                  0755);
        const char* path = std::getenv("PATH");
        // The directory holding the vesk binary comes first on PATH, then fake-prog's bin
        // directory, then the inherited PATH, or a fixed fallback when PATH is unset.
        opts_.env["PATH"] = std::filesystem::path(veskBinary()).parent_path().string() + ":" +
                            dir_.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
        opts_.env["TERM"] = "xterm";
        // The shells start in the work directory, so file completion sees the files made above.
        opts_.cwd = work("");
    }

    std::string work(const std::string& rel) const { return dir_.file("work/" + rel); }

    void reply(const std::string& text) { writeFile(dir_.file("reply"), text); }
    std::string receivedArgs() const { return readFile(dir_.file("args")); }

    // A fresh `Shells` is built from the same home, options and scratch directory on every call;
    // the wrappers below only forward to it.
    Shells shells() const { return Shells(home_.path(), opts_, dir_.path()); }
    std::string saveScript(const std::string& name, const std::string& text) const {
        return shells().saveScript(name, text);
    }
    std::vector<std::string> bashReply(const std::string& script, const std::string& function,
                                       const std::string& line, bool helpers) const {
        return shells().bashReply(script, function, line, helpers);
    }
    Typed bashTypeTab(const std::string& script, const std::string& text) const {
        return shells().bashTypeTab(script, text);
    }
    Typed zshTypeTab(const std::string& load, const std::string& text) const {
        return shells().zshTypeTab(load, text);
    }
    std::vector<std::string> fishComplete(const std::string& script,
                                          const std::string& line) const {
        return shells().fishComplete(script, line);
    }

    TempDir home_;
    TempDir dir_;
    RunOptions opts_;
};

// Aliases are checked once the project group (project, proj, p) exists.
bool projectAliasesExist(const std::string& home) {
    return runVesk({"project", "--help"}, home).out.find("Aliases:\n  project, proj, p") !=
           std::string::npos;
}

// Each case runs twice, with an empty home and with a home whose config cannot be parsed, and both
// runs must give the same result, showing that this command never loads the configuration.
TEST_F(CompletionE2E, CompletionCommandChecksItsArgumentAndNeedsNoConfig) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {{"completion", "bash"}, 0, "complete -o default -F __vesk_complete vesk", ""},
        {{"completion", "zsh"}, 0, "#compdef vesk\n", ""},
        {{"completion", "fish"}, 0, "complete -c vesk -f -a '(__vesk_perform_completion)'", ""},
        {{"completion", "powershell"},
         0,
         "Register-ArgumentCompleter -Native -CommandName 'vesk'",
         ""},
        {{"completion"}, 1, "", "Error: accepts 1 arg(s), received 0\n"},
        {{"completion", "bash", "zsh"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
        {{"completion", "tcsh"}, 1, "", "Error: invalid argument \"tcsh\" for \"vesk completion\""},
    };
    TempDir brokenHome;
    writeFile(brokenHome.file(".config/vesk/config.yaml"), "foo: [");
    for (const auto* home : {&home_, &brokenHome}) {
        for (const auto& c : cases) {
            // The trace is labelled by the last argument, so a case such as {"completion"} shows
            // up as "completion".
            SCOPED_TRACE(c.args.back() + (home == &brokenHome ? " (broken config)" : ""));
            auto r = runVesk(c.args, home->path());
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_THAT(r.out, HasSubstr(c.out));
            EXPECT_THAT(r.err, HasSubstr(c.err));
            if (c.status == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_THAT(r.out, HasSubstr("__complete"));
                EXPECT_THAT(r.out, Not(HasSubstr("{{")));  // no unfilled placeholder
            }
        }
    }
}

TEST_F(CompletionE2E, BashOffersTheProgramsCandidates) {
    std::string script = saveScript("vesk.bash", runVesk({"completion", "bash"}, home_.path()).out);
    struct Case {
        std::string line;
        std::vector<std::string> want;
        bool exact;
        std::vector<std::string> absent = {};
    };
    // When `exact` is set, the candidates must equal `want` as a set; otherwise they need only
    // include it. Every `absent` entry must be missing either way.
    std::vector<Case> cases = {
        {"vesk conf", {"config"}, true},
        {"vesk co", {"completion", "config", "container"}, true},
        {"vesk ", {"completion", "config", "help", "version"}, false, {"__complete"}},
        {"vesk config s", {"set", "set-endpoint", "show"}, true},
        {"vesk --o", {"--output"}, true},
        {"vesk config --no", {"--no-color"}, true},
        {"vesk --output ", {"table", "json", "yaml"}, true},
        {"vesk -o y", {"yaml"}, true},
        // Readline replaces only the text after '=', so that part is all a candidate holds.
        {"vesk --output=j", {"json"}, true},
        {"vesk config --output=", {"table", "json", "yaml"}, true},
        {"vesk completion ", {"bash", "zsh", "fish", "powershell"}, true},
        {"vesk completion bash ", {}, true},
        {"vesk help conf", {"config"}, true},
        {"vesk config get xf", {}, true},
    };
    // The alias case is added only when the project group exists, so the test still runs without
    // it.
    if (projectAliasesExist(home_.path())) cases.push_back({"vesk proj l", {"list"}, false});

    // Each case is run in plain bash and, when bash-completion is installed, again with its
    // helpers loaded; both runs must give the same answer.
    for (bool helpers : {false, true}) {
        if (helpers && !bashHelpersInstalled()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line + (helpers ? " (with bash-completion)" : " (plain bash)"));
            auto got = bashReply(script, "__vesk_complete", c.line, helpers);
            if (c.exact) {
                EXPECT_THAT(sorted(got), ElementsAreArray(sorted(c.want)));
            } else {
                EXPECT_THAT(got, IsSupersetOf(c.want));
            }
            for (const auto& a : c.absent)
                EXPECT_THAT(got, Not(Contains(a)));
        }
    }
}

TEST_F(CompletionE2E, BashSendsTheWordsAndHonoursDirectives) {
    std::string script = saveScript("fake.bash", cli::bashCompletionScript("fake-prog"));
    struct Case {
        std::string name;
        std::string reply;
        std::string line;
        std::vector<std::string> want;
        std::string args = "";  // what fake-prog received, when checked
    };
    // As the case names show, a reply lists candidates and then a ":N" line: ":4" gives candidates
    // only, ":1" marks an error, ":8" lists extensions and ":16" asks for directories. The `args`
    // entries show that the bash script sends `__completeNoDesc`, then the words after the program
    // name, with the current word whole (as in "--out=j") or empty after a space.
    const Case cases[] = {
        {"an empty word after a space",
         "a\nb\n:4\n",
         "fake-prog get ",
         {"a", "b"},
         "[__completeNoDesc][get][]"},
        {"the word up to the cursor, whole",
         "--out=json\n:4\n",
         "fake-prog x --out=j",
         {"json"},
         "[__completeNoDesc][x][--out=j]"},
        {"values not matching the word", "apple\nbanana\n:4\n", "fake-prog a", {"apple"}},
        {"error", "a\nb\n:1\n", "fake-prog ", {}},
        {"no directive line", "Usage: fake-prog [command]\n", "fake-prog ", {}},
        {"extensions", "yaml\n:8\n", "fake-prog ", {"conf.yaml", "subdir"}},
        {"directories", ":16\n", "fake-prog ", {"subdir"}},
        {"directories inside one", "subdir\n:16\n", "fake-prog ", {"inner"}},
        {"a lone value is escaped", "hello world\n:4\n", "fake-prog h", {"hello\\ world"}},
    };
    for (bool helpers : {false, true}) {
        if (helpers && !bashHelpersInstalled()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (helpers ? " (with bash-completion)" : " (plain bash)"));
            reply(c.reply);
            auto got = bashReply(script, "__fake_prog_complete", c.line, helpers);
            EXPECT_THAT(sorted(got), ElementsAreArray(sorted(c.want)));
            // Only checked where given, since the args file holds just the latest call.
            if (!c.args.empty()) {
                EXPECT_EQ(receivedArgs(), c.args);
            }
        }
    }
}

// Through readline itself: "-o default" file fallback, its suppression, '=' word breaks and
// the no-space directive, which only show on a real command line.
TEST_F(CompletionE2E, BashCompletesOnTheCommandLine) {
    std::string vesk = saveScript("vesk.bash", runVesk({"completion", "bash"}, home_.path()).out);
    std::string fake = saveScript("fake.bash", cli::bashCompletionScript("fake-prog"));
    struct Case {
        std::string script;
        std::string reply;
        std::string typed;
        std::string line;
    };
    // `line` is what readline shows after Tab, and a trailing space means the word was finished.
    // "vesk version no" falls back to files and finds notes.txt, while "config get xf" gets
    // nothing even though xfile exists; with ":2", "subdir/" is left without a space.
    const Case cases[] = {
        {vesk, "", "vesk conf", "vesk config "},
        {vesk, "", "vesk --output=j", "vesk --output=json "},
        {vesk, "", "vesk version no", "vesk version notes.txt "},  // files when nothing else
        {vesk, "", "vesk config get xf", "vesk config get xf"},    // no files here
        {fake, "subdir/\n:2\n", "fake-prog sub", "fake-prog subdir/"},
        {fake, "yaml\n:8\n", "fake-prog con", "fake-prog conf.yaml "},
        {fake, ":1\n", "fake-prog no", "fake-prog no"},
    };
    // A reply is written even for the vesk cases, but only fake-prog ever reads it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " / " + c.reply);
        reply(c.reply);
        EXPECT_EQ(bashTypeTab(c.script, c.typed).line, c.line);
    }
}

// One test, so that the two compinit dumps (slow to build: compinit reads every function on
// $fpath) serve every case.
TEST_F(CompletionE2E, ZshCompletesThroughCompsys) {
    // The script text is kept unsaved because it is loaded two ways: sourced directly, and saved
    // as `_vesk` in a directory on `$fpath`.
    std::string script = runVesk({"completion", "zsh"}, home_.path()).out;
    TempDir dumps;
    // Each loading method uses its own `compinit` dump file, so the two setups do not share cached
    // state.
    std::string sourced = "autoload -U compinit && compinit -u -d " +
                          shellQuote(dumps.file("sourced")) + "\nsource " +
                          shellQuote(saveScript("vesk.zsh", script)) + "\nsource " +
                          shellQuote(saveScript("fake.zsh", cli::zshCompletionScript("fake-prog")));
    saveScript("fpath/_vesk", script);
    // The directory is put first on `$fpath`, so `compinit` finds `_vesk` there through its
    // `#compdef` line.
    std::string fromFpath = "fpath=(" + shellQuote(dir_.file("fpath")) +
                            " $fpath)\nautoload -U compinit && compinit -u -d " +
                            shellQuote(dumps.file("fpath"));

    struct Case {
        std::string typed;
        std::string line;
        std::vector<std::string> shown = {};  // parts of the listing
    };
    // `shown` holds listing rows that appear when several candidates remain, each name padded and
    // followed by "--" and its description.
    const Case vesk[] = {
        {"vesk conf", "vesk config "},
        {"vesk config s",
         "vesk config s",
         {"set-endpoint  -- Set all service endpoints to a base URL",
          "show          -- Show current configuration"}},
        {"vesk --output=j", "vesk --output=json "},
        {"vesk version no", "vesk version notes.txt "},
        {"vesk config get xf", "vesk config get xf"},
    };
    for (const auto& [how, load] :
         {std::pair{"sourced", sourced}, std::pair{"from fpath", fromFpath}}) {
        for (const auto& c : vesk) {
            SCOPED_TRACE(c.typed + " (" + how + ")");
            auto typed = zshTypeTab(load, c.typed);
            EXPECT_EQ(typed.line, c.line);
            for (const auto& s : c.shown)
                EXPECT_THAT(typed.screen, HasSubstr(s));
        }
    }

    struct Directive {
        std::string name;
        std::string reply;
        std::string typed;
        std::string line;
        std::string args = "";  // what fake-prog received, when checked
    };
    // These cases run only with the sourced setup, because fake.zsh is loaded only there. Unlike
    // bash, zsh sends `__complete`. With "two extensions", conf.yaml and conf.txt both match, so
    // the line stops at their common prefix "conf.".
    const Directive directives[] = {
        {"words and an empty current word", "get\tGet it\n:4\n", "fake-prog x ", "fake-prog x get ",
         "[__complete][x][]"},
        {"a colon in a value, no space", "scp:host\tA host\n:2\n", "fake-prog s",
         "fake-prog scp:host"},
        {"error", ":1\n", "fake-prog no", "fake-prog no"},
        {"no file completion", ":4\n", "fake-prog no", "fake-prog no"},
        {"files by default", ":0\n", "fake-prog no", "fake-prog notes.txt "},
        {"one extension", "yaml\n:8\n", "fake-prog con", "fake-prog conf.yaml "},
        {"two extensions", "yaml\ntxt\n:8\n", "fake-prog con", "fake-prog conf."},
        {"directories", ":16\n", "fake-prog sub", "fake-prog subdir/"},
    };
    for (const auto& c : directives) {
        SCOPED_TRACE(c.name);
        reply(c.reply);
        EXPECT_EQ(zshTypeTab(sourced, c.typed).line, c.line);
        if (!c.args.empty()) {
            EXPECT_EQ(receivedArgs(), c.args);
        }
    }
}

// fish receives each candidate with its description after a tab.
TEST_F(CompletionE2E, FishOffersCandidatesWithDescriptions) {
    std::string script = saveScript("vesk.fish", runVesk({"completion", "fish"}, home_.path()).out);
    struct Case {
        std::string line;
        std::vector<std::string> want;
        bool exact;
    };
    const Case cases[] = {
        {"vesk conf", {"config\tManage CLI configuration"}, true},
        {"vesk config s",
         {"set\tSet a configuration value", "set-endpoint\tSet all service endpoints to a base URL",
          "show\tShow current configuration"},
         true},
        {"vesk ",
         {"config\tManage CLI configuration", "version\tPrint version information"},
         false},
        {"vesk --o", {"--output\toutput format: table, json, yaml (default table)"}, true},
        {"vesk --output ", {"json", "table", "yaml"}, true},
        {"vesk completion ", {"bash", "fish", "powershell", "zsh"}, true},
        {"vesk version no", {"notes.txt"}, true},
        {"vesk config get xf", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = fishComplete(script, c.line);
        if (c.exact) {
            EXPECT_THAT(sorted(got), ElementsAreArray(sorted(c.want)));
        } else {
            EXPECT_THAT(got, IsSupersetOf(c.want));
        }
        // No candidate may be the hidden `__complete` command.
        for (const auto& g : got)
            EXPECT_FALSE(g.starts_with("__complete")) << g;
    }
}

// Unlike bash, fish falls back to files when the reply has no directive line, so "no" still finds
// notes.txt. Directory candidates keep their trailing slash.
TEST_F(CompletionE2E, FishSendsTheWordsAndHonoursDirectives) {
    std::string script = saveScript("fake.fish", cli::fishCompletionScript("fake-prog"));
    struct Case {
        std::string name;
        std::string reply;
        std::string line;
        std::vector<std::string> want;
        std::string args = "";
    };
    const Case cases[] = {
        {"words and an empty current word",
         "get\tGet it\n:4\n",
         "fake-prog x ",
         {"get\tGet it"},
         "[__complete][x][]"},
        {"error", "a\nb\n:1\n", "fake-prog ", {}},
        {"no directive line", "Usage: fake-prog\n", "fake-prog no", {"notes.txt"}},
        {"files by default", ":0\n", "fake-prog no", {"notes.txt"}},
        {"no file completion", ":4\n", "fake-prog no", {}},
        {"extensions", "yaml\n:8\n", "fake-prog ", {"conf.yaml", "subdir/"}},
        {"directories", ":16\n", "fake-prog ", {"subdir/"}},
        {"directories inside one", "subdir\n:16\n", "fake-prog ", {"inner/"}},
        // fish would add a space after a lone candidate; a near twin keeps it out.
        {"no space", "subdir/\tA dir\n:2\n", "fake-prog s", {"subdir/\tA dir", "subdir/."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply);
        // Both sides are sorted, so only the set of candidates matters.
        EXPECT_THAT(sorted(fishComplete(script, c.line)), ElementsAreArray(sorted(c.want)));
        if (!c.args.empty()) {
            EXPECT_EQ(receivedArgs(), c.args);
        }
    }
}

}  // namespace
}  // namespace vesk::test
