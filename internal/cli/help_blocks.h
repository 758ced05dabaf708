// Blocks of a command's help text that the manual pages show as well.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/command.h"

namespace vesk::cli {

// What help shows under "Usage:": the use line when the command runs, "<path> [command]" when
// it has listed sub-commands.
std::vector<std::string> usageLines(const Command& cmd);

// The "Available Commands:" lines, one per listed sub-command, each ending in a line feed.
std::string commandList(const Command& cmd);

}  // namespace vesk::cli
