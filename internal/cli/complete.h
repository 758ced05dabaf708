// The completion-request protocol that the shell scripts speak: candidates one per line
// ("value\tdescription"), then ":<directive>".
#pragma once

#include <string>

#include "internal/cli/command.h"

namespace vesk::cli {

struct Completions {
    std::vector<std::string> candidates;  // "value" or "value\tdescription"
    int directive = kCompDefault;
};

// Completes the last word of `words` (the words typed after the program name).
Completions complete(Command& root, const Args& words);

// Writes completions in the protocol's form; descriptions are dropped when `withDescriptions`
// is false.
std::string formatCompletions(const Completions& c, bool withDescriptions);

std::string directiveNames(int directive);

}  // namespace vesk::cli
