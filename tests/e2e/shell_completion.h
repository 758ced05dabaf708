// Completion as users get it in the real shells: a completion script loaded into bash, zsh or
// fish, asked for the candidates of a command line, or typed into an interactive shell on a
// terminal followed by Tab.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace vesk::test {

// `s` in single quotes, for a shell.
std::string shellQuote(const std::string& s);
std::vector<std::string> splitLines(const std::string& text);

// What an interactive shell showed after Tab was pressed, and the command line it left.
struct Typed {
    std::string line;
    std::string screen;
};

class Shells {
  public:
    // The shells run with HOME at `home` and `opts` (environment, working directory); scripts
    // and drivers are written into `scratch`.
    Shells(std::string home, RunOptions opts, std::string scratch);

    // Writes `text` into the scratch directory as `name`; returns its path.
    std::string saveScript(const std::string& name, const std::string& text) const;
    // Runs a shell command line, within a generous time limit (a hung completion fails).
    RunResult shell(const std::vector<std::string>& argv) const;

    // Calls the bash completion function as readline does for `line` (cursor at its end) and
    // returns COMPREPLY; `helpers` loads bash-completion first.
    std::vector<std::string> bashReply(const std::string& script, const std::string& function,
                                       const std::string& line, bool helpers) const;

    // Starts `shellCmd` on a terminal (zsh's zpty), runs `setup` in it, types `text` and Tab,
    // then asks the shell for its command line through a key bound in `setup` to print it as
    // "<<line>>".
    Typed typeTab(const std::string& shellCmd, const std::string& setup,
                  const std::string& text) const;
    Typed bashTypeTab(const std::string& script, const std::string& text) const;
    // `load` puts the script in place (sourced after compinit, or found on $fpath).
    Typed zshTypeTab(const std::string& load, const std::string& text) const;

    // fish's candidates for `line` ("value\tdescription").
    std::vector<std::string> fishComplete(const std::string& script, const std::string& line) const;

  private:
    std::string home_;
    RunOptions opts_;
    std::string scratch_;
};

bool bashHelpersInstalled();
extern const char* const kBashCompletionHelpers;

}  // namespace vesk::test
