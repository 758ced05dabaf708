/*
 * Implements the command tree: children are owned by their parent through unique_ptr and point
 * back through parent_, so paths, inherited flags and root lookups walk up that chain. find steps
 * down the tree one command word at a time, skipping flags and their values, and returns the
 * deepest match with the remaining words. execute then runs it through runFound: parse flags,
 * print help for groups or -h, check the argument rule, run the nearest persistent pre-run, the
 * pre-run and the action. Help, usage and did-you-mean text are built from the same tree.
 */
#include "internal/cli/command.h"
#include "internal/cli/help_blocks.h"

#include <algorithm>
#include <cctype>

#include "internal/util/ascii.h"

namespace vesk::cli {

namespace {

// Edit distance (insert, delete, substitute), compared case-insensitively.
std::size_t editDistance(const std::string& a0, const std::string& b0) {
    // Two-row Levenshtein table where prev holds the row for the first i-1 letters of a. For
    // example, "stauts" against "status" costs 2 (two substitutions), which suggestionsFor still
    // accepts.
    std::string a = lowerASCII(a0), b = lowerASCII(b0);
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        // After the swap prev holds the finished row, so the answer is read from prev; with an
        // empty a the loop never runs and the result is b.size().
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::string trimTrailingWhitespace(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::string rpad(const std::string& s, std::size_t width) {
    // Never truncates: a name longer than width is returned as is, and the following space still
    // separates it from the help text.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

Command::Command(std::string use, std::string shortHelp)
    : use(std::move(use)), shortHelp(std::move(shortHelp)) {}

Command& Command::add(std::unique_ptr<Command> child) {
    // The parent link is set before the child is stored. The returned reference stays valid after
    // later adds because the child lives on the heap, not in the vector. maxNameLen_ only grows
    // and records the name as it was at add time.
    child->parent_ = this;
    maxNameLen_ = std::max(maxNameLen_, child->name().size());
    children_.push_back(std::move(child));
    return *children_.back();
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_)
        c = c->parent_;
    return *c;
}

const Command& Command::root() const {
    const Command* c = this;
    while (c->parent_)
        c = c->parent_;
    return *c;
}

FlagView Command::allFlags() const {
    FlagView v;
    v.include(local_);
    v.include(persistent_);
    // Order is own local flags, own persistent flags, then each ancestor's persistent flags from
    // nearest to root.
    for (const Command* p = parent_; p; p = p->parent_)
        v.include(p->persistent_);
    return v;
}

std::vector<Flag*> Command::localFlags() const {
    FlagView v;
    v.include(local_);
    // Own persistent flags are listed here as well, so they appear under "Flags:" for this command
    // and under "Global Flags:" for its descendants.
    v.include(persistent_);
    return v.sorted();
}

std::vector<Flag*> Command::inheritedFlags() const {
    FlagView v;
    for (const Command* p = parent_; p; p = p->parent_)
        v.include(p->persistent_);
    return v.sorted();
}

std::string Command::name() const {
    auto sp = use.find(' ');
    // For example, use "get <id>" gives "get".
    return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::commandPath() const {
    return parent_ ? parent_->commandPath() + " " + name() : name();
}

std::string Command::useLine() const {
    // Starts from the parent's path plus the whole use string, so placeholders such as "<id>" stay
    // in the line.
    std::string line = parent_ ? parent_->commandPath() + " " + use : use;
    if (disableFlagsInUseLine) return line;
    bool anyFlags = local_.hasVisible() || persistent_.hasVisible();
    for (const Command* p = parent_; p && !anyFlags; p = p->parent_)
        anyFlags = p->persistent_.hasVisible();
    // " [flags]" is appended only when some visible flag exists here or in an ancestor's
    // persistent set, and only if use does not already contain it.
    if (anyFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

bool Command::isAvailable() const {
    if (hidden || isHelp_) return false;
    // Recursive: a group whose children are all hidden, all help commands, or all empty groups is
    // itself not listed.
    return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
    return std::any_of(children_.begin(), children_.end(),
                       [](const auto& c) { return c->isAvailable(); });
}

std::vector<Command*> Command::sortedCommands() const {
    std::vector<Command*> out;
    for (const auto& c : children_)
        out.push_back(c.get());
    // Sorted by name in byte order, so upper-case names come before lower-case ones; aliases do
    // not affect the order.
    std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
    return out;
}

Command* Command::findChild(const std::string& word) const {
    // Children are searched in the order they were added, checking name then aliases per child, so
    // the first child matching a word by either wins.
    for (const auto& c : children_) {
        if (c->name() == word) return c.get();
        if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end())
            return c.get();
    }
    return nullptr;
}

std::size_t Command::namePadding() const {
    constexpr std::size_t kMinNamePadding = 11;
    // Width of the name column in command lists is the longest sibling name, but at least 11. For
    // example, siblings up to 7 letters pad to 11 and a 15-letter sibling makes it 15. The root,
    // having no parent, uses 11.
    if (!parent_ || kMinNamePadding > parent_->maxNameLen_) return kMinNamePadding;
    return parent_->maxNameLen_;
}

void Command::ensureHelpFlag() {
    // Only this command's own two sets are checked; a second call finds the flag it added and does
    // nothing.
    if (local_.lookup("help") || persistent_.lookup("help")) return;
    local_.boolVar(&helpFlag_, "help", "h", false, "help for " + name());
}

std::vector<std::string> usageLines(const Command& cmd) {
    std::vector<std::string> lines;
    // A runnable group gives both lines; a command that is neither gives none, and usageString
    // then prints a bare "Usage:".
    if (cmd.runnable()) lines.push_back(cmd.useLine());
    if (cmd.hasAvailableSubCommands()) lines.push_back(cmd.commandPath() + " [command]");
    return lines;
}

std::string commandList(const Command& cmd) {
    std::string s;
    for (Command* c : cmd.sortedCommands())
        if (c->isAvailable() || c->isHelpCommand())
            s += "  " + rpad(c->name(), c->namePadding()) + " " + c->shortHelp + "\n";
    return s;
}

std::string Command::usageString() const {
    std::string s = "Usage:";
    for (const auto& line : usageLines(*this))
        s += "\n  " + line;
    if (!aliases.empty()) {
        s += "\n\nAliases:\n  " + name();
        for (const auto& a : aliases)
            s += ", " + a;
    }
    if (!example.empty()) s += "\n\nExamples:\n" + example;
    if (hasAvailableSubCommands()) {
        std::string list = commandList(*this);
        // Drops the list's last newline, since each following section starts with its own line
        // breaks.
        if (!list.empty()) list.pop_back();
        s += "\n\nAvailable Commands:\n" + list;
    }
    auto local = localFlags();
    // A flag section appears only when at least one of its flags is not hidden.
    if (std::any_of(local.begin(), local.end(), [](Flag* f) { return !f->hidden; }))
        s += "\n\nFlags:\n" + trimTrailingWhitespace(flagUsages(local));
    auto inherited = inheritedFlags();
    if (std::any_of(inherited.begin(), inherited.end(), [](Flag* f) { return !f->hidden; }))
        s += "\n\nGlobal Flags:\n" + trimTrailingWhitespace(flagUsages(inherited));
    if (hasAvailableSubCommands())
        s += "\n\nUse \"" + commandPath() +
             " [command] --help\" for more information about a command.";
    // Every usage text ends in exactly one newline added here.
    return s + "\n";
}

std::string Command::helpString() const {
    std::string s;
    const std::string& text = longHelp.empty() ? shortHelp : longHelp;
    // Trailing whitespace is trimmed so that exactly one blank line separates the text from the
    // usage; a command with no action and no children shows only this text.
    if (!text.empty()) s += trimTrailingWhitespace(text) + "\n\n";
    if (runnable() || hasSubCommands()) s += usageString();
    return s;
}

std::vector<std::string> Command::suggestionsFor(const std::string& typed) const {
    std::vector<std::string> out;
    for (Command* c : sortedCommands()) {
        if (!c->isAvailable()) continue;
        // Both tests ignore case, and a prefix match counts at any distance. For example, "st"
        // suggests "status" although their distance is 4, and an empty word suggests every listed
        // child.
        bool close = editDistance(typed, c->name()) <= 2;
        bool prefix = lowerASCII(c->name()).starts_with(lowerASCII(typed));
        if (close || prefix) out.push_back(c->name());
    }
    return out;
}

std::string Command::suggestionText(const std::string& typed) const {
    auto suggestions = suggestionsFor(typed);
    if (suggestions.empty()) return "";
    std::string s = "\n\nDid you mean this?\n";
    for (const auto& name : suggestions)
        s += "\t" + name + "\n";
    return s;
}

namespace {

bool takesValue(const FlagView& flags, const std::string& name) {
    Flag* f = flags.lookup(name);
    // An unknown flag is assumed to take a value; only a known flag with a no-option default (such
    // as a boolean) stands alone.
    return !(f && !f->noOptDefVal.empty());
}

bool shortTakesValue(const FlagView& flags, char c) {
    Flag* f = flags.lookupShorthand(c);
    return !(f && !f->noOptDefVal.empty());
}

bool isFlagWithSeparateValue(const FlagView& flags, const std::string& s) {
    // "--name=value" and "-n=value" carry their value inline. Only an exact two-character "-x" is
    // looked up as a short flag, so a combined "-abc" counts as standalone.
    if (s.find('=') != std::string::npos) return false;
    if (s.starts_with("--")) return takesValue(flags, s.substr(2));
    return s.size() == 2 && s[0] == '-' && shortTakesValue(flags, s[1]);
}

// Removes the first command word `x` from args, leaving flags and their values in place.
Args argsMinusFirst(const Command& cmd, const Args& args, const std::string& x) {
    // Skips flags exactly as stripFlags does, so the word removed is the one find matched, not an
    // earlier copy used as a flag value. For example, with --out taking a value,
    // ["--out","get","get","x"] becomes ["--out","get","x"].
    FlagView flags = cmd.allFlags();
    for (std::size_t pos = 0; pos < args.size(); ++pos) {
        const std::string& s = args[pos];
        // Words after "--" are never removed; if x is not found before it, args come back
        // unchanged.
        if (s == "--") break;
        if (s.starts_with("-") && isFlagWithSeparateValue(flags, s)) {
            ++pos;
            continue;
        }
        if (!s.starts_with("-") && s == x) {
            Args out(args.begin(), args.begin() + static_cast<long>(pos));
            out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
            return out;
        }
    }
    return args;
}

}  // namespace

std::vector<std::string> stripFlags(const Args& args, const Command& cmd) {
    FlagView flags = cmd.allFlags();
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") break;
        if (s.starts_with("-") && isFlagWithSeparateValue(flags, s)) {
            // The next word is this flag's value, unless it is the last word.
            if (args.size() - i - 1 <= 1) break;
            ++i;
            continue;
        }
        // Empty words are neither commands nor flags and are dropped.
        if (!s.empty() && !s.starts_with("-")) commands.push_back(s);
    }
    return commands;
}

Result<Found> find(Command& root, const Args& args, Command** nearest) {
    Command* cmd = &root;
    Args rest = args;
    while (true) {
        // Flags are recomputed for the current command on each step, so persistent flags of a
        // command just entered are recognised when skipping values below it.
        auto words = stripFlags(rest, *cmd);
        if (words.empty()) break;
        Command* next = cmd->findChild(words[0]);
        if (!next) break;
        next->setCalledAs(words[0]);
        // The matched word is removed using the same command's flags that stripFlags used to find
        // it.
        rest = argsMinusFirst(*cmd, rest, words[0]);
        cmd = next;
    }
    // Set even when the lookup then fails, so execute can point the user at the deepest command
    // reached.
    if (nearest) *nearest = cmd;
    // Only the root rejects unknown words; groups below it show their help instead.
    if (!cmd->argsRule && cmd->hasSubCommands() && !cmd->parent()) {
        auto words = stripFlags(rest, *cmd);
        // For example, "app stauts" at a root with a "status" child fails here with that
        // suggestion appended.
        if (!words.empty())
            return failf("unknown command {:?} for {:?}{}", words[0], cmd->commandPath(),
                         cmd->suggestionText(words[0]));
    }
    return Found{cmd, std::move(rest)};
}

namespace {

Result<void> runFound(Command& cmd, const Args& rest, Streams streams) {
    // Added just before parsing so -h/--help parses on the command that runs.
    cmd.ensureHelpFlag();
    Args positional = rest;
    // With flag parsing disabled the remaining words, "-h" included, reach the rule and action
    // verbatim.
    if (!cmd.disableFlagParsing) {
        auto parsed = cmd.allFlags().parse(rest);
        if (!parsed) return std::unexpected(parsed.error());
        positional = std::move(*parsed);
    }
    // Groups and help requests print help and succeed, so argument rules and hooks never run for
    // them.
    if (cmd.helpRequested() || !cmd.runnable()) {
        streams.out << cmd.helpString();
        return {};
    }
    if (cmd.argsRule) {
        if (auto r = cmd.argsRule(cmd, positional); !r) return r;
    }
    // Only the nearest persistent pre-run found walking upward runs, and it receives the running
    // command, not the one that owns it.
    for (Command* p = &cmd; p; p = p->parent()) {
        if (p->persistentPreRun) {
            if (auto r = p->persistentPreRun(cmd, positional); !r) return r;
            break;
        }
    }
    if (cmd.preRun) {
        if (auto r = cmd.preRun(cmd, positional); !r) return r;
    }
    return cmd.run(cmd, positional);
}

}  // namespace

Result<void> execute(Command& root, const Args& args, Streams streams) {
    Command* nearest = nullptr;
    auto found = find(root, args, &nearest);
    if (!found) {
        // A failed lookup is reported against the deepest command reached.
        Command* c = nearest ? nearest : &root;
        streams.err << "Error: " << found.error().message() << "\n";
        streams.err << "Run '" << c->commandPath() << " --help' for usage.\n";
        return std::unexpected(found.error());
    }
    Command& cmd = *found->cmd;
    auto result = runFound(cmd, found->rest, streams);
    // Failures from parsing, the argument rule, the hooks or the action all print the message
    // followed by the running command's full usage.
    if (!result) {
        streams.err << "Error: " << result.error().message() << "\n";
        streams.err << cmd.usageString() << "\n";
    }
    return result;
}

}  // namespace vesk::cli
