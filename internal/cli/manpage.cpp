/*
 * Renders roff section 1 manual pages for a command tree from the same blocks help prints: usage
 * lines, the sub-command list and the flag usages. manPage builds one page as a header, NAME, then
 * optional sections in help's order, each body escaped and kept unfilled. manPages walks the tree
 * depth first through collect, taking sub-commands in sorted order and skipping unavailable ones.
 * Building a page calls ensureHelpFlag, so generating pages changes the commands it visits.
 */
#include "internal/cli/manpage.h"

#include <algorithm>
#include <cctype>

#include "internal/cli/help_blocks.h"
#include "internal/util/ascii.h"

namespace vesk::cli {

namespace {

// verbatim appends "\n.fi", so a text ending in a line feed would otherwise leave an empty line at
// the end of the section.
std::string trimRight(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// "vesk workspace create" -> "vesk-workspace-create".
std::string pageName(const Command& cmd) {
    std::string name = cmd.commandPath();
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

// Text kept exactly as help prints it, line for line (no filling, no hyphenation).
std::string verbatim(const std::string& text) {
    // The text is escaped inside the no-fill block, so a help line starting with a dot stays text
    // and is not read as a request.
    return ".nf\n" + roffEscape(text) + "\n.fi\n";
}

std::string section(const std::string& title, const std::string& body) {
    return ".SH " + title + "\n" + body;
}

std::string seeAlso(const Command& cmd) {
    std::vector<std::string> refs;
    // The root has no parent and a leaf lists no children; if both hold, the result is empty and
    // SEE ALSO is left out.
    if (cmd.parent()) refs.push_back(pageName(*cmd.parent()));
    for (Command* c : cmd.sortedCommands())
        if (c->isAvailable()) refs.push_back(pageName(*c));
    std::string s;
    for (std::size_t i = 0; i < refs.size(); ++i)
        s += "\\fB" + roffEscape(refs[i]) + "\\fR(1)" + (i + 1 < refs.size() ? ",\n" : "\n");
    return s;
}

bool anyVisible(const std::vector<Flag*>& flags) {
    // A flag section appears only when at least one of its flags is not hidden.
    return std::any_of(flags.begin(), flags.end(), [](Flag* f) { return !f->hidden; });
}

void collect(Command& cmd, const ManHeader& header, std::vector<ManPage>& pages) {
    // Pages come out in pre-order: a command before its available children.
    pages.push_back({pageName(cmd) + ".1", manPage(cmd, header)});
    for (Command* c : cmd.sortedCommands())
        if (c->isAvailable()) collect(*c, header, pages);
}

}  // namespace

std::string roffEscape(std::string_view text) {
    std::string out;
    // Starts true so that the very first character is checked too.
    bool lineStart = true;
    for (char c : text) {
        // A line opening with a dot or an apostrophe would be read as a request.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";  // a minus sign that can be copied back into a shell, not a hyphen
        else
            out += c;
        // Set after c is written, so only the character following a line feed is checked; ".a\n'b"
        // becomes "\&.a\n\&'b".
        lineStart = c == '\n';
    }
    return out;
}

std::string manPage(Command& cmd, const ManHeader& header) {
    // Help lists -h/--help among the flags; so does the page.
    cmd.ensureHelpFlag();
    const std::string name = pageName(cmd);
    std::string s = ".TH \"" + roffEscape(upperASCII(name)) + "\" \"1\" \"" +
                    roffEscape(header.date) + "\" \"" + roffEscape(header.source) + "\" \"" +
                    roffEscape(cmd.root().name()) + " manual\"\n";
    // .nh turns hyphenation off and .ad l sets left adjustment for the whole page.
    s += ".nh\n.ad l\n";
    s += section("NAME", roffEscape(name) + " \\- " + roffEscape(cmd.shortHelp) + "\n");

    std::string usage;
    for (const auto& line : usageLines(cmd))
        usage += (usage.empty() ? "" : "\n") + line;
    if (!usage.empty()) s += section("SYNOPSIS", verbatim(usage));

    const std::string& description = cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp;
    if (!description.empty()) s += section("DESCRIPTION", verbatim(trimRight(description)));

    if (!cmd.aliases.empty()) {
        // The command's own name leads: name "rm" with aliases {"delete"} gives "rm, delete".
        std::string aliases = cmd.name();
        for (const auto& a : cmd.aliases)
            aliases += ", " + a;
        s += section("ALIASES", verbatim(aliases));
    }
    // The rest in the order help shows it.
    if (!cmd.example.empty()) s += section("EXAMPLES", verbatim(trimRight(cmd.example)));
    if (cmd.hasAvailableSubCommands())
        s += section("COMMANDS", verbatim(trimRight(commandList(cmd))));
    if (auto local = cmd.localFlags(); anyVisible(local))
        s += section("OPTIONS", verbatim(trimRight(flagUsages(local))));
    if (auto inherited = cmd.inheritedFlags(); anyVisible(inherited))
        s += section("OPTIONS INHERITED FROM PARENT COMMANDS",
                     verbatim(trimRight(flagUsages(inherited))));
    if (std::string refs = seeAlso(cmd); !refs.empty()) s += section("SEE ALSO", refs);
    return s;
}

std::vector<ManPage> manPages(Command& root, const ManHeader& header) {
    std::vector<ManPage> pages;
    collect(root, header, pages);
    return pages;
}

}  // namespace vesk::cli
