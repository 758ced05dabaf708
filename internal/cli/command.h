// The command tree: nested commands with aliases, hidden commands, persistent and local
// flags, argument-count rules, help and usage text and suggestions, in the manner users know
// from cobra-based tools.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/util/error.h"

namespace vesk::cli {

class Command;
using Args = std::vector<std::string>;

// What a completer of positional arguments is asked: the command, its positional arguments
// before the word being completed, every word typed before that word (flags included, the
// program's name not), and the word's typed part.
struct CompletionRequest {
    const Command& cmd;
    const Args& args;
    const Args& words;
    const std::string& toComplete;
};
// Candidates ("value" or "value\tdescription") for a request; the directive is returned
// through the pointer.
using ArgsCompleter =
    std::function<std::vector<std::string>(const CompletionRequest& request, int* directive)>;
using RunFunc = std::function<Result<void>(Command& cmd, const Args& args)>;
using ArgsRule = std::function<Result<void>(const Command& cmd, const Args& args)>;

// Directive bits of the completion protocol, as the shell scripts read them.
enum CompletionDirective : int {
    kCompDefault = 0,
    kCompError = 1,
    kCompNoSpace = 2,
    kCompNoFileComp = 4,
    kCompFilterFileExt = 8,
    kCompFilterDirs = 16,
    kCompKeepOrder = 32,
};

class Command {
  public:
    Command(std::string use, std::string shortHelp);

    std::string use;
    std::string shortHelp;
    std::string longHelp;
    std::string example;
    std::vector<std::string> aliases;
    bool hidden = false;
    bool disableFlagsInUseLine = false;
    // The command receives every word after its name as an argument.
    bool disableFlagParsing = false;
    ArgsRule argsRule;                   // empty: extra arguments are ignored
    std::vector<std::string> validArgs;  // offered by completion, checked by onlyValidArgs
    RunFunc run;                         // empty: a group, which prints its help
    RunFunc persistentPreRun;            // runs before the action of this command and below
    RunFunc preRun;                      // runs after the persistent pre-run, before `run`
    ArgsCompleter completeArgs;          // candidates for positional arguments

    Command& add(std::unique_ptr<Command> child);
    const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
    Command* parent() const { return parent_; }
    Command& root();
    const Command& root() const;

    FlagSet& flags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }
    const FlagSet& flags() const { return local_; }
    const FlagSet& persistentFlags() const { return persistent_; }
    // Every flag this command parses: its own and the persistent flags of its ancestors.
    FlagView allFlags() const;
    std::vector<Flag*> localFlags() const;      // own flags and own persistent flags
    std::vector<Flag*> inheritedFlags() const;  // persistent flags of the ancestors

    std::string name() const;
    std::string commandPath() const;
    std::string useLine() const;
    bool runnable() const { return static_cast<bool>(run); }
    bool hasSubCommands() const { return !children_.empty(); }
    // Listed in help: not hidden, and either runnable or holding listed sub-commands.
    bool isAvailable() const;
    bool hasAvailableSubCommands() const;
    bool isHelpCommand() const { return isHelp_; }

    // Sub-commands sorted by name, as help lists them.
    std::vector<Command*> sortedCommands() const;
    Command* findChild(const std::string& word) const;

    std::string usageString() const;
    std::string helpString() const;

    // The names of visible sub-commands close to a mistyped word.
    std::vector<std::string> suggestionsFor(const std::string& typed) const;
    std::string suggestionText(const std::string& typed) const;

  private:
    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet local_;
    FlagSet persistent_;
    bool helpFlag_ = false;  // stores -h/--help
    bool isHelp_ = false;
    std::size_t maxNameLen_ = 0;

  public:
    // Adds -h/--help to this command (done for the command that runs, as help shows it).
    void ensureHelpFlag();
    bool helpRequested() const { return helpFlag_; }
    void markHelpCommand() { isHelp_ = true; }
    std::size_t namePadding() const;
    // The word that named this command on the command line (its name or an alias).
    const std::string& calledAs() const { return calledAs_; }
    void setCalledAs(std::string word) { calledAs_ = std::move(word); }

  private:
    std::string calledAs_;
};

struct Streams {
    std::ostream& out;
    std::ostream& err;
};

// Finds the command named by the leading words of `args`, skipping flags; returns it and the
// remaining arguments (flags included).
struct Found {
    Command* cmd;
    Args rest;
};
Result<Found> find(Command& root, const Args& args, Command** nearest = nullptr);

// Runs the command line against the tree: find, parse flags, help, argument rule, pre-run,
// action. Failures are reported the parser's way on `streams.err` and returned for the entry
// point to print once more.
Result<void> execute(Command& root, const Args& args, Streams streams);

// Adds the "help [command]" command and the hidden completion-request commands to the root.
void addDefaultCommands(Command& root, Streams streams);

// Flags are not parsed past these words.
std::vector<std::string> stripFlags(const Args& args, const Command& cmd);

}  // namespace vesk::cli
