// Manual pages built from a command tree: roff escaping, which commands get a page, and what a
// page carries.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "internal/cli/manpage.h"

namespace vesk::cli {
namespace {

// Each case pins one rule: every hyphen becomes \-, a backslash becomes \e, and a dot or
// apostrophe that starts a line, at the start of the string or after a newline, gets a leading \&
// so roff does not read it as a request; the same characters in mid-line stay as they are.
TEST(RoffEscape, KeepsTextFromReadingAsRoff) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"-f, --force", "\\-f, \\-\\-force"},
        {"C:\\temp", "C:\\etemp"},
        {".SH not a heading", "\\&.SH not a heading"},
        {"'quote at the start", "\\&'quote at the start"},
        {"line\n.dot\n'tick", "line\n\\&.dot\n\\&'tick"},
        {"mid.dot and it's", "mid.dot and it's"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roffEscape(c.in), c.out) << c.in;
}

// tool (persistent --config) > thing (group, alias th) > make <name> (with --size and an
// example), plus a hidden command and the help command, which get no page.
struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
    std::string config, size;
    Command* make = nullptr;

    // The help command comes from addDefaultCommands, which gets the same stream twice. out is
    // already constructed when this body runs, because every member is initialised before the body
    // whatever its place in the class.
    Tree() {
        root->persistentFlags().stringVar(&config, "config", "", "", "config file");
        auto thing = std::make_unique<Command>("thing", "Manage things");
        thing->aliases = {"th"};
        auto mk = std::make_unique<Command>("make <name>", "Make a thing");
        mk->longHelp = "Make a thing.\n\n.starts with a dot";
        mk->example = "  tool thing make box --size 3";
        mk->flags().stringVar(&size, "size", "s", "small", "size of the thing");
        mk->run = [](Command&, const Args&) -> Result<void> { return {}; };
        make = &thing->add(std::move(mk));
        auto secret = std::make_unique<Command>("secret", "Hidden");
        secret->hidden = true;
        secret->run = [](Command&, const Args&) -> Result<void> { return {}; };
        root->add(std::move(secret));
        root->add(std::move(thing));
        addDefaultCommands(*root, {out, out});
    }
    std::ostringstream out;
};

TEST(ManPages, OnePagePerListedCommand) {
    Tree t;
    std::vector<std::string> names;
    // Page file names join the command path with hyphens and drop the argument part of "make
    // <name>". The alias th yields no page of its own.
    for (const auto& p : manPages(*t.root, {"tool 1.0", "2026-01-02"}))
        names.push_back(p.fileName);
    EXPECT_EQ(names, (std::vector<std::string>{"tool.1", "tool-thing.1", "tool-thing-make.1"}));
}

TEST(ManPages, PageCarriesWhatHelpShows) {
    Tree t;
    // Each fragment checks one section. The title line upper-cases the escaped path. The
    // description keeps its blank line while its dot-led line gets \&. The example's flag is
    // escaped. Own and inherited flags sit in separate sections, and SEE ALSO names the parent in
    // bold.
    std::string page = manPage(*t.make, {"tool 1.0", "2026-01-02"});
    for (const char* part : {
             ".TH \"TOOL\\-THING\\-MAKE\" \"1\" \"2026\\-01\\-02\" \"tool 1.0\" \"tool manual\"\n",
             ".SH NAME\ntool\\-thing\\-make \\- Make a thing\n",
             ".SH SYNOPSIS\n.nf\ntool thing make <name> [flags]\n.fi\n",
             ".SH DESCRIPTION\n.nf\nMake a thing.\n\n\\&.starts with a dot\n.fi\n",
             ".SH EXAMPLES\n.nf\n  tool thing make box \\-\\-size 3\n.fi\n",
             "\\-s, \\-\\-size string   size of the thing (default \"small\")\n",
             "\\-h, \\-\\-help ",
             ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.nf\n      \\-\\-config string",
             ".SH SEE ALSO\n\\fBtool\\-thing\\fR(1)\n",
         })
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n---\n" << page;
}

}  // namespace
}  // namespace vesk::cli
