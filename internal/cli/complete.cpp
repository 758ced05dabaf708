/*
 * Answers one completion request. find resolves the command from every word before the current
 * one, then the first matching case decides: a flag's value, a flag name, sub-command names,
 * validArgs, the command's own completer, or nothing. formatCompletions turns the result into the
 * protocol text, and directiveNames spells out a directive's set bits.
 */
#include "internal/cli/complete.h"

#include <algorithm>

namespace vesk::cli {

namespace {

void addIfPrefix(std::vector<std::string>& out, const std::string& value, const std::string& desc,
                 const std::string& prefix) {
    // Matching is case-sensitive, and an empty description leaves the bare value.
    if (!value.starts_with(prefix)) return;
    // Only the first line of a description fits on a completion menu.
    std::string d = desc.substr(0, desc.find('\n'));
    out.push_back(d.empty() ? value : value + "\t" + d);
}

bool isRepeatable(const Flag& f) {
    // Flags whose type name ends in "Slice" can be given again, so they stay offered after being
    // set.
    return f.typeName.ends_with("Slice");
}

}  // namespace

Completions complete(Command& root, const Args& words) {
    Completions result;
    // For example, words ["get","--out=fi"] give before ["get"] and toComplete "--out=fi"; empty
    // words complete "" with nothing before.
    std::string toComplete = words.empty() ? "" : words.back();
    Args before(words.begin(), words.empty() ? words.end() : words.end() - 1);

    auto found = find(root, before);
    if (!found) {
        result.directive = kCompError;
        return result;
    }
    Command& cmd = *found->cmd;
    cmd.ensureHelpFlag();
    FlagView flags = cmd.allFlags();
    const Args& rest = found->rest;

    // A flag's value: "--flag=<TAB>" or "--flag <TAB>" / "-f <TAB>".
    Flag* valueFlag = nullptr;
    std::string valuePrefix;
    // For example, "--out=fi" looks up "out", keeps "--out=" as valuePrefix and completes "fi".
    // Candidates carry the prefix so the shell replaces the whole word.
    if (toComplete.starts_with("--") && toComplete.find('=') != std::string::npos) {
        auto eq = toComplete.find('=');
        valueFlag = flags.lookup(toComplete.substr(2, eq - 2));
        valuePrefix = toComplete.substr(0, eq + 1);
        toComplete = toComplete.substr(eq + 1);
    } else if (!rest.empty() && rest.back().starts_with("-") && rest.back() != "--" &&
               rest.back().find('=') == std::string::npos) {
        const std::string& last = rest.back();
        Flag* f = last.starts_with("--") ? flags.lookup(last.substr(2))
                  : last.size() == 2     ? flags.lookupShorthand(last[1])
                                         : nullptr;
        // Flags with a no-option default take no separate value, so the word after them is treated
        // as positional.
        if (f && f->noOptDefVal.empty()) valueFlag = f;
    }
    if (valueFlag) {
        for (const auto& v : valueFlag->completions)
            addIfPrefix(result.candidates, valuePrefix + v, "", valuePrefix + toComplete);
        // Without listed values, the default directive lets the shell fall back to file names.
        result.directive = valueFlag->completions.empty() ? kCompDefault : kCompNoFileComp;
        return result;
    }

    auto parsed = cmd.disableFlagParsing ? Result<Args>(rest) : flags.parse(rest);
    // A parse failure, such as a mistyped flag earlier on the line, falls back to the bare
    // non-flag words.
    Args positional = parsed ? *parsed : stripFlags(rest, cmd);

    if (toComplete.starts_with("-")) {
        for (Flag* f : flags.sorted()) {
            // Hidden flags are never offered; a flag already set is skipped unless it is
            // repeatable. -h is offered because ensureHelpFlag ran above.
            if (f->hidden || (f->changed && !isRepeatable(*f))) continue;
            addIfPrefix(result.candidates, "--" + f->name, f->usage, toComplete);
            if (!f->shorthand.empty())
                addIfPrefix(result.candidates, "-" + f->shorthand, f->usage, toComplete);
        }
        result.directive = kCompNoFileComp;
        return result;
    }

    // Sub-commands are offered only before any positional word; the validArgs branch below may
    // still add values and set the directive.
    if (cmd.hasSubCommands() && positional.empty()) {
        for (Command* c : cmd.sortedCommands())
            if (c->isAvailable() || c->isHelpCommand())
                addIfPrefix(result.candidates, c->name(), c->shortHelp, toComplete);
        result.directive = kCompNoFileComp;
    }
    if (!cmd.validArgs.empty()) {
        // Valid arguments are choices for the first argument; once it is given, none remain.
        if (!positional.empty()) {
            result.directive = kCompNoFileComp;
            return result;
        }
        for (const auto& v : cmd.validArgs) {
            auto tab = v.find('\t');
            // A validArgs entry may carry a description after a tab.
            addIfPrefix(result.candidates, v.substr(0, tab),
                        tab == std::string::npos ? "" : v.substr(tab + 1), toComplete);
        }
        result.directive = kCompNoFileComp;
    } else if (cmd.completeArgs) {
        int directive = kCompDefault;
        // The completer sees every earlier word, flags included, and may set the directive itself;
        // its candidates are not prefix-filtered here.
        auto values = cmd.completeArgs({cmd, positional, before, toComplete}, &directive);
        result.candidates.insert(result.candidates.end(), values.begin(), values.end());
        result.directive = directive;
    } else if (!cmd.runnable()) {
        result.directive = kCompNoFileComp;
    }
    return result;
}

std::string formatCompletions(const Completions& c, bool withDescriptions) {
    std::string out;
    for (const auto& cand : c.candidates) {
        if (withDescriptions)
            out += cand;
        else
            out += cand.substr(0, cand.find('\t'));
        out += '\n';
    }
    // The directive line always comes last, even with no candidates, e.g. just ":4".
    out += ":" + std::to_string(c.directive) + "\n";
    return out;
}

std::string directiveNames(int directive) {
    // Zero has no bits, so it is named on its own. For example, 6 gives
    // "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp"; bits outside the table give an
    // empty string.
    if (directive == kCompDefault) return "ShellCompDirectiveDefault";
    static const std::pair<int, const char*> names[] = {
        {kCompError, "ShellCompDirectiveError"},
        {kCompNoSpace, "ShellCompDirectiveNoSpace"},
        {kCompNoFileComp, "ShellCompDirectiveNoFileComp"},
        {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
        {kCompFilterDirs, "ShellCompDirectiveFilterDirs"},
        {kCompKeepOrder, "ShellCompDirectiveKeepOrder"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (directive & bit) {
            if (!out.empty()) out += ", ";
            out += name;
        }
    }
    return out;
}

}  // namespace vesk::cli
