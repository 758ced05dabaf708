// The command line as a user meets it: help, exit statuses, errors and their two-line report.
#include <gtest/gtest.h>

#include "harness.h"

namespace vesk::test {
namespace {

// A flow sequence that is never closed, so parsing the file fails.
const std::string kBrokenYAML = "active_project: [unclosed\n";

void writeBrokenConfig(const TempDir& home) {
    writeFile(home.file(".config/vesk/config.yaml"), kBrokenYAML, 0600);
}

// Every invocation here only prints usage: no arguments, either help flag, a command group with no
// subcommand, an unknown word under config, and -h on a group. Each must exit 0 with usage on
// stdout and nothing on stderr.
TEST(CliE2E, HelpWithoutActionExitsZero) {
    TempDir home;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"-h"}, {"config"}, {"config", "nosuch"}, {"config", "-h"}}) {
        auto r = runVesk(args, home.path());
        EXPECT_EQ(r.status, 0) << args.size();
        EXPECT_NE(r.out.find("Usage:\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // Nothing above needed or wrote a configuration file.
    EXPECT_EQ(fileMode(home.file(".config/vesk/config.yaml")), -1);
}

TEST(CliE2E, UnknownCommandIsReportedTwice) {
    TempDir home;
    auto r = runVesk({"confg"}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string msg =
        "unknown command \"confg\" for \"vesk\"\n\nDid you mean this?\n\tconfig\n";
    // The layout is the error message, a blank line, the help hint, and then the same error again.
    // Because `msg` already ends in "\tconfig\n", the extra "\n" supplies the blank line.
    EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'vesk --help' for usage.\nError: " + msg + "\n");

    r = runVesk({"zzz"}, home.path());
    EXPECT_EQ(r.status, 1);
    // A word with no close match gets no "Did you mean" block and no blank line before the hint.
    EXPECT_EQ(r.err,
              "Error: unknown command \"zzz\" for \"vesk\"\nRun 'vesk --help' for usage.\n"
              "Error: unknown command \"zzz\" for \"vesk\"\n");
}

// Each case checks three parts of stderr: it begins with the error followed by "Usage:", it
// contains the command's own usage line, and it ends with a blank line and the error repeated.
TEST(CliE2E, CommandErrorsCarryUsageThenTheEntryLine) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usageLine;
    };
    // The completion usage lines end in "\n" so that the search matches the whole line and not
    // just its beginning.
    std::vector<Case> cases = {
        {{"config", "get"}, "accepts 1 arg(s), received 0", "  vesk config get <key> [flags]"},
        {{"config", "set", "a"},
         "accepts 2 arg(s), received 1",
         "  vesk config set <key> <value> [flags]"},
        {{"version", "--bogus"}, "unknown flag: --bogus", "  vesk version [flags]"},
        {{"version", "-x"}, "unknown shorthand flag: 'x' in -x", "  vesk version [flags]"},
        {{"version", "--output"}, "flag needs an argument: --output", "  vesk version [flags]"},
        {{"completion"},
         "accepts 1 arg(s), received 0",
         "  vesk completion [bash|zsh|fish|powershell]\n"},
        {{"completion", "tcsh"},
         "invalid argument \"tcsh\" for \"vesk completion\"",
         "  vesk completion [bash|zsh|fish|powershell]\n"},
    };
    for (const auto& c : cases) {
        auto r = runVesk(c.args, home.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
        EXPECT_NE(r.err.find(c.usageLine), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n\nError: " + c.message + "\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliE2E, BrokenConfigFailsActionsButNotHelpOrCompletion) {
    TempDir home;
    writeBrokenConfig(home);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"version"}, {"help"}, {"config", "show"}, {"config", "path"}}) {
        auto r = runVesk(args, home.path());
        EXPECT_EQ(r.status, 1) << args[0];
        // Only the chain of wrapped error prefixes is checked; the parser's own detail after it is
        // not.
        EXPECT_NE(r.err.find("Error: failed to load config: failed to read config: While "
                             "parsing config: "),
                  std::string::npos)
            << r.err;
    }
    // Argument rules are checked before the configuration is loaded.
    auto r = runVesk({"config", "get"}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg(s), received 0\n"));

    // Help, a group listing, generating a completion script and the hidden `__complete` command
    // all still succeed with output while the file cannot be parsed.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"config"}, {"completion", "bash"}, {"__complete", "con"}}) {
        r = runVesk(args, home.path());
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_FALSE(r.out.empty());
    }
    // The broken file is left as it was.
    EXPECT_EQ(readFile(home.file(".config/vesk/config.yaml")), kBrokenYAML);
}

// Neither -v nor extra arguments change what `version` prints.
TEST(CliE2E, VersionAndVerboseVersionMatch) {
    TempDir home;
    auto plain = runVesk({"version"}, home.path());
    auto verbose = runVesk({"-v", "version"}, home.path());
    auto extra = runVesk({"version", "extra", "args"}, home.path());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, verbose.out);
    EXPECT_EQ(plain.out, extra.out);
    // Five lines, values aligned in one column.
    EXPECT_TRUE(plain.out.starts_with("vesk version ")) << plain.out;
    for (const char* label :
         {"\n  commit:     ", "\n  built:      ", "\n  compiler:   ", "\n  platform:   linux/"})
        EXPECT_NE(plain.out.find(label), std::string::npos) << label;
    // The count also proves that nothing is printed after the four labelled lines.
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 5);
}

TEST(CliE2E, HelpCommandMatchesHelpFlag) {
    TempDir home;
    auto viaCommand = runVesk({"help", "config", "set"}, home.path());
    auto viaFlag = runVesk({"config", "set", "--help"}, home.path());
    EXPECT_EQ(viaCommand.status, 0);
    EXPECT_EQ(viaCommand.out, viaFlag.out);
    EXPECT_TRUE(viaFlag.out.starts_with("Set a configuration value.\n\nAvailable keys:\n"));

    auto unknown = runVesk({"help", "nosuch"}, home.path());
    EXPECT_EQ(unknown.status, 0);
    // An unknown help topic still exits 0; its message and usage go to stderr.
    EXPECT_TRUE(unknown.err.starts_with("Unknown help topic [`nosuch`]\nUsage:\n  vesk [command]"));
}

TEST(CliE2E, RootHelpListsCommandsAndGlobalFlags) {
    TempDir home;
    auto r = runVesk({"--help"}, home.path());
    EXPECT_TRUE(r.out.starts_with(
        "vesk is the command-line interface for the Corlane Cloud Platform.\n\n"));
    EXPECT_NE(r.out.find("Flags:\n"
                         "      --config string   config file (default is "
                         "~/.config/vesk/config.yaml)\n"
                         "  -h, --help            help for vesk\n"
                         "      --no-color        disable color output\n"
                         "  -o, --output string   output format: table, json, yaml (default "
                         "table)\n"
                         "  -v, --verbose         verbose output\n"),
              std::string::npos)
        << r.out;
    // The hidden `__complete` command does not appear in the root help.
    EXPECT_EQ(r.out.find("__complete"), std::string::npos);

    auto sub = runVesk({"config", "show", "--help"}, home.path());
    // A subcommand's help lists the root's persistent flags under their own heading.
    EXPECT_NE(sub.out.find("\nGlobal Flags:\n      --config string"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
