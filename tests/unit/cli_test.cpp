// The command framework: flag syntax, argument rules, finding commands, help layout.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/args.h"
#include "internal/cli/command.h"
#include "internal/cli/complete.h"

namespace vesk::cli {
namespace {

// The outcome expected from one command line. The fields after expectError are only checked on
// success, and their defaults equal the defaults the test registers.
struct FlagCase {
    std::vector<std::string> args;
    std::string expectError;  // empty: success
    std::string name = "";
    int32_t port = 0;
    bool yes = false;
    double ratio = 0;
    std::vector<int32_t> ports = {};
    std::vector<std::string> positional = {};
};

// Names the case by its command line, so failures and test lists read well.
void PrintTo(const FlagCase& c, std::ostream* os) {
    // Each argument is followed by a space, so the case {"-yp8"} prints as "-yp8 ".
    for (const auto& a : c.args)
        *os << a << ' ';
}

class FlagParsing : public ::testing::TestWithParam<FlagCase> {};

// Five flags are bound to locals. Only name, port and yes get the shorthands n, p and y. parse
// returns the positional words or an error.
TEST_P(FlagParsing, ParsesLikePflag) {
    const FlagCase& c = GetParam();
    FlagSet set;
    std::string name;
    int32_t port;
    bool yes;
    double ratio;
    std::vector<int32_t> ports;
    set.stringVar(&name, "name", "n", "", "name");
    set.int32Var(&port, "port", "p", 0, "port");
    set.boolVar(&yes, "yes", "y", false, "yes");
    set.float64Var(&ratio, "ratio", "", 0, "ratio");
    set.int32SliceVar(&ports, "ports", "", {}, "ports");
    FlagView view;
    view.include(set);
    auto r = view.parse(c.args);
    // A non-empty expectError means the parse must fail with exactly that message, and the bound
    // variables are left unchecked.
    if (!c.expectError.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.expectError);
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(ratio, c.ratio);
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(*r, c.positional);
}

// Worked cases follow. "-yp8" sets y, then p takes the rest of the word, "8", as its value. "0x10"
// reads as hex 16. -2147483648 is accepted, but 2147483648 is out of range for int32. "--" ends
// flag parsing, so "--name" and "-y" after it are positional. A lone "-" is positional too. The
// error for "-yx" names only the letter that failed. An error inside a slice names the whole "1,x"
// but parses only "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParsing,
    ::testing::Values(
        FlagCase{{"--name=a", "x"}, "", "a", 0, false, 0, {}, {"x"}},
        FlagCase{{"--name", "a"}, "", "a"}, FlagCase{{"-n", "a"}, "", "a"},
        FlagCase{{"-na"}, "", "a"}, FlagCase{{"-n=a"}, "", "a"},
        FlagCase{{"-yn", "a"}, "", "a", 0, true}, FlagCase{{"-yp8"}, "", "", 8, true},
        FlagCase{{"--yes=false"}, "", ""}, FlagCase{{"--port", "0x10"}, "", "", 16},
        FlagCase{{"--port=-2147483648"}, "", "", -2147483648},
        FlagCase{{"--ratio", "0.5"}, "", "", 0, false, 0.5},
        FlagCase{{"--ports", "1,2", "--ports=3"}, "", "", 0, false, 0, {1, 2, 3}},
        FlagCase{{"a", "--", "--name", "-y"}, "", "", 0, false, 0, {}, {"a", "--name", "-y"}},
        FlagCase{{"-", "b"}, "", "", 0, false, 0, {}, {"-", "b"}},
        // A value may itself start with a dash.
        FlagCase{{"--name", "-y"}, "", "-y"}, FlagCase{{"--nope"}, "unknown flag: --nope"},
        FlagCase{{"-x"}, "unknown shorthand flag: 'x' in -x"},
        FlagCase{{"-yx"}, "unknown shorthand flag: 'x' in -x"},
        FlagCase{{"--name"}, "flag needs an argument: --name"},
        FlagCase{{"-n"}, "flag needs an argument: 'n' in -n"},
        FlagCase{{"---name"}, "bad flag syntax: ---name"},
        FlagCase{{"--=x"}, "bad flag syntax: --=x"},
        FlagCase{{"--port", "abc"},
                 "invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
                 "\"abc\": invalid syntax"},
        FlagCase{{"--port=2147483648"},
                 "invalid argument \"2147483648\" for \"-p, --port\" flag: strconv.ParseInt: "
                 "parsing \"2147483648\": value out of range"},
        FlagCase{{"--yes=maybe"},
                 "invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing "
                 "\"maybe\": invalid syntax"},
        FlagCase{{"--ratio", "x"},
                 "invalid argument \"x\" for \"--ratio\" flag: strconv.ParseFloat: parsing "
                 "\"x\": invalid syntax"},
        FlagCase{{"--ports", "1,x"},
                 "invalid argument \"1,x\" for \"--ports\" flag: strconv.ParseInt: parsing "
                 "\"x\": invalid syntax"}));

// Repeatable values that may hold commas (passwords, e-mail lists) stay whole, and the first
// use replaces the default instead of adding to it.
TEST(StringArrayFlag, TakesEachValueWhole) {
    FlagSet set;
    std::vector<std::string> users;
    set.stringArrayVar(&users, "user", "", {"default"}, "users");
    FlagView view;
    view.include(set);
    // The first value keeps its commas as one element, where an int32 slice would split there, and
    // it replaces {"default"}.
    ASSERT_TRUE(view.parse({"--user", "a:pw,with,commas", "--user=b:x"}).has_value());
    EXPECT_EQ(users, (std::vector<std::string>{"a:pw,with,commas", "b:x"}));
}

TEST(ParseInt, FollowsGoSyntax) {
    struct Case {
        std::string in;
        std::optional<int64_t> want;
    };
    // Go rules for integers. A sign is allowed. A leading 0 means octal, so "010" is 8 and "08"
    // fails. 0o, 0b and 0x set the base. One underscore may sit between digits or right after a
    // prefix ("0x_1F" is 31). A space, a trailing underscore, a doubled underscore or a bare
    // prefix fails.
    for (const auto& c : std::vector<Case>{{"10", 10},
                                           {"-10", -10},
                                           {"+7", 7},
                                           {"010", 8},
                                           {"0o17", 15},
                                           {"0b101", 5},
                                           {"0x_1F", 31},
                                           {"1_000", 1000},
                                           {"0", 0},
                                           {"", std::nullopt},
                                           {"1__0", std::nullopt},
                                           {"_1", std::nullopt},
                                           {"1_", std::nullopt},
                                           {"08", std::nullopt},
                                           {"0x", std::nullopt},
                                           {" 1", std::nullopt}}) {
        // The second argument is 32, and every wanted value here fits in 32 bits, so no success
        // case fails for range.
        auto r = parseInt(c.in, 32);
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.want) << c.in;
        } else {
            EXPECT_FALSE(r.has_value()) << c.in;
        }
    }
}

TEST(ArgsRules, Messages) {
    Command cmd("x", "");
    struct Case {
        ArgsRule rule;
        int count;
        std::string want;
    };
    // Each rule is checked against a count of arguments. An empty want means the rule accepts that
    // count.
    std::vector<Case> cases = {
        {exactArgs(1), 0, "accepts 1 arg(s), received 0"},
        {exactArgs(2), 3, "accepts 2 arg(s), received 3"},
        {rangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
        {minimumNArgs(2), 1, "requires at least 2 arg(s), only received 1"},
        {maximumNArgs(1), 2, "accepts at most 1 arg(s), received 2"},
        {exactArgs(1), 1, ""},
        {rangeArgs(1, 2), 2, ""},
    };
    for (const auto& c : cases) {
        // Only the count matters, so the Args are count copies of "a".
        Args args(static_cast<std::size_t>(c.count), "a");
        auto r = c.rule(cmd, args);
        // A passing rule maps to "", so one string compares both outcomes.
        EXPECT_EQ(r ? "" : r.error().message(), c.want);
    }
}

// A small tree shaped like the real one.
struct Tree {
    // The root "tool" has persistent output and verbose flags that show as Global Flags under
    // every child. It has a workspace group with aliases, a create leaf with one required
    // argument, a hidden proxy and version.
    std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
    std::string output;
    bool verbose = false;
    std::string lang;
    int32_t port = 0;
    // Each run callback appends a label here, so the tests can tell which command ran and with
    // which argument.
    std::vector<std::string> ran;
    // Passed to addDefaultCommands and to execute. Help goes to out, errors and usage go to err.
    std::ostringstream out, err;

    Tree() {
        root->persistentFlags().stringVar(&output, "output", "o", "", "output format");
        root->persistentFlags().boolVar(&verbose, "verbose", "v", false, "verbose output");
        auto ws = std::make_unique<Command>("workspace", "Manage workspaces");
        ws->aliases = {"ws", "w"};
        // The first word of the use line is the command's name. The rest shows in its usage line,
        // as in "tool workspace create <name> [flags]".
        auto create = std::make_unique<Command>("create <name>", "Create a new workspace");
        create->example = "  tool workspace create dev";
        create->flags().stringVar(&lang, "language", "l", "python", "programming language");
        create->flags().int32Var(&port, "port", "", 8080, "port to expose");
        create->argsRule = exactArgs(1);
        create->run = [this](Command& c, const Args& a) -> Result<void> {
            // Records "path:first argument", for example "tool workspace create:dev".
            ran.push_back(c.commandPath() + ":" + (a.empty() ? "" : a[0]));
            return {};
        };
        ws->add(std::move(create));
        auto unexpose =
            std::make_unique<Command>("unexpose-port <id> <port>", "Remove an exposed port");
        // A run callback and no argsRule, so any argument count passes.
        unexpose->run = [](Command&, const Args&) -> Result<void> { return {}; };
        ws->add(std::move(unexpose));
        root->add(std::move(ws));
        auto secret = std::make_unique<Command>("proxy <host>", "Hidden proxy");
        // Hidden: find still reaches proxy, but the help listing, the suggestions and completion
        // leave it out.
        secret->hidden = true;
        secret->run = [this](Command&, const Args&) -> Result<void> {
            ran.push_back("proxy");
            return {};
        };
        root->add(std::move(secret));
        auto version = std::make_unique<Command>("version", "Print version information");
        version->run = [this](Command&, const Args&) -> Result<void> {
            ran.push_back("version");
            return {};
        };
        root->add(std::move(version));
        // Adds the help command that the help listing, "help <topic>" and completion all rely on.
        addDefaultCommands(*root, {out, err});
    }

    // Runs the tree with output captured in out and err, and returns the result as well.
    Result<void> exec(const Args& args) { return execute(*root, args, {out, err}); }
};

TEST(Find, WalksNamesAliasesAndSkipsFlagValues) {
    struct Case {
        Args args;
        std::string path;
        Args rest;
    };
    // Words that name commands or aliases are consumed, while the flags and their values stay in
    // rest ("-o json" stays even before "w"). An unknown word under a group stops the walk at that
    // group and is kept in rest.
    std::vector<Case> cases = {
        {{"workspace", "create", "dev"}, "tool workspace create", {"dev"}},
        {{"ws", "create", "dev"}, "tool workspace create", {"dev"}},
        {{"-o", "json", "w", "create", "x"}, "tool workspace create", {"-o", "json", "x"}},
        {{"-v", "version"}, "tool version", {"-v"}},
        {{"proxy", "h"}, "tool proxy", {"h"}},
        {{"workspace", "bogus"}, "tool workspace", {"bogus"}},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, so no flag value carries over.
        Tree t;
        auto f = find(*t.root, c.args);
        ASSERT_TRUE(f.has_value()) << c.path;
        EXPECT_EQ(f->cmd->commandPath(), c.path);
        EXPECT_EQ(f->rest, c.rest);
    }
}

TEST(Find, UnknownWordUnderRootSuggests) {
    struct Case {
        std::string word;
        std::string want;
    };
    // The misspelling cases are a swapped pair of letters, a different case and a prefix. Each
    // yields a suggestion block with one visible command, while "nope" yields none.
    std::vector<Case> cases = {
        {"nope", "unknown command \"nope\" for \"tool\""},
        {"worksapce",
         "unknown command \"worksapce\" for \"tool\"\n\nDid you mean this?\n\tworkspace\n"},
        {"VERSON", "unknown command \"VERSON\" for \"tool\"\n\nDid you mean this?\n\tversion\n"},
        {"ver", "unknown command \"ver\" for \"tool\"\n\nDid you mean this?\n\tversion\n"},
        // Hidden commands are never suggested.
        {"proxi", "unknown command \"proxi\" for \"tool\""},
    };
    for (const auto& c : cases) {
        Tree t;
        auto f = find(*t.root, {c.word});
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().message(), c.want);
    }
}

TEST(Execute, GroupsPrintHelpAndLeavesRun) {
    Tree t;
    // An unknown word under a group prints the group's help and counts as success, not as an
    // error.
    ASSERT_TRUE(t.exec({"workspace", "bogus"}));
    EXPECT_NE(t.out.str().find("Manage workspaces\n\nUsage:\n  tool workspace [command]"),
              std::string::npos);
    // Flags and positional words may interleave after the command words. --port comes before "dev"
    // and -l after it.
    ASSERT_TRUE(t.exec({"ws", "create", "--port", "1", "dev", "-l", "go"}));
    EXPECT_EQ(t.ran, std::vector<std::string>{"tool workspace create:dev"});
    EXPECT_EQ(t.lang, "go");
    EXPECT_EQ(t.port, 1);
}

TEST(Execute, ErrorsArePrintedWithUsage) {
    Tree t;
    // A failed argument rule comes back as the error, is printed to err with the usage, and stops
    // run from being called.
    auto r = t.exec({"workspace", "create"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "accepts 1 arg(s), received 0");
    EXPECT_TRUE(t.err.str().starts_with("Error: accepts 1 arg(s), received 0\nUsage:\n"));
    // The printed usage ends with the last global flag and a blank line.
    EXPECT_TRUE(t.err.str().ends_with("verbose output\n\n"));
    EXPECT_TRUE(t.ran.empty());
}

TEST(Execute, HelpFlagWinsOverArgumentRules) {
    Tree t;
    // -h makes the call succeed, even though create got none of its one required argument.
    ASSERT_TRUE(t.exec({"workspace", "create", "-h"}));
    EXPECT_TRUE(t.ran.empty());
    EXPECT_TRUE(t.out.str().starts_with("Create a new workspace\n\nUsage:"));
}

TEST(Help, LayoutOfALeafCommand) {
    Tree t;
    // Each flag section is padded to its own widest entry. --port has no shorthand, so it is
    // indented past the "-x, " column. Defaults show for "python" and 8080, but not for the empty
    // output default or false.
    ASSERT_TRUE(t.exec({"help", "workspace", "create"}));
    EXPECT_EQ(t.out.str(),
              "Create a new workspace\n"
              "\n"
              "Usage:\n"
              "  tool workspace create <name> [flags]\n"
              "\n"
              "Examples:\n"
              "  tool workspace create dev\n"
              "\n"
              "Flags:\n"
              "  -h, --help              help for create\n"
              "  -l, --language string   programming language (default \"python\")\n"
              "      --port int32        port to expose (default 8080)\n"
              "\n"
              "Global Flags:\n"
              "  -o, --output string   output format\n"
              "  -v, --verbose         verbose output\n");
}

TEST(Help, LayoutOfAGroup) {
    Tree t;
    // An alias with --help shows the group under its real name. The subcommand names are padded to
    // the longest, "unexpose-port".
    ASSERT_TRUE(t.exec({"w", "--help"}));
    EXPECT_EQ(t.out.str(),
              "Manage workspaces\n"
              "\n"
              "Usage:\n"
              "  tool workspace [command]\n"
              "\n"
              "Aliases:\n"
              "  workspace, ws, w\n"
              "\n"
              "Available Commands:\n"
              "  create        Create a new workspace\n"
              "  unexpose-port Remove an exposed port\n"
              "\n"
              "Flags:\n"
              "  -h, --help   help for workspace\n"
              "\n"
              "Global Flags:\n"
              "  -o, --output string   output format\n"
              "  -v, --verbose         verbose output\n"
              "\n"
              "Use \"tool workspace [command] --help\" for more information about a command.\n");
}

TEST(Help, RootListsSortedVisibleCommandsAndHelp) {
    Tree t;
    // No arguments on the root prints its help. The visible commands are sorted, help is included,
    // and the hidden proxy does not appear anywhere.
    ASSERT_TRUE(t.exec({}));
    const std::string s = t.out.str();
    EXPECT_NE(s.find("Available Commands:\n"
                     "  help        Help about any command\n"
                     "  version     Print version information\n"
                     "  workspace   Manage workspaces\n\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("proxy"), std::string::npos);
}

TEST(Help, UnknownTopic) {
    Tree t;
    ASSERT_TRUE(t.exec({"help", "nope"}));
    // An unknown help topic writes to err and still returns success.
    EXPECT_TRUE(t.err.str().starts_with("Unknown help topic [`nope`]\nUsage:\n  tool [command]"));
}

TEST(Complete, Candidates) {
    struct Case {
        Args words;
        std::vector<std::string> want;
        int directive;
    };
    // The last word is the one being completed. An empty word lists all visible commands, each
    // with its description after a tab. A word after --output is that flag's value and gets no
    // candidates. An unknown command gives kCompError.
    std::vector<Case> cases = {
        {{""},
         {"help\tHelp about any command", "version\tPrint version information",
          "workspace\tManage workspaces"},
         kCompNoFileComp},
        {{"w"}, {"workspace\tManage workspaces"}, kCompNoFileComp},
        {{"ws", "c"}, {"create\tCreate a new workspace"}, kCompNoFileComp},
        {{"ws", "create", "--l"}, {"--language\tprogramming language"}, kCompNoFileComp},
        {{"--output", ""}, {}, kCompDefault},
        {{"help", "ws", ""},
         {"create\tCreate a new workspace", "unexpose-port\tRemove an exposed port"},
         kCompNoFileComp},
        {{"nope", ""}, {}, kCompError},
    };
    for (const auto& c : cases) {
        Tree t;
        auto got = complete(*t.root, c.words);
        // The first word labels a failure, since several cases share the same words elsewhere.
        EXPECT_EQ(got.candidates, c.want) << c.words.front();
        EXPECT_EQ(got.directive, c.directive) << c.words.front();
    }
}

}  // namespace
}  // namespace vesk::cli
