// Argument-count rules and their messages.
#pragma once

#include "internal/cli/command.h"

namespace vesk::cli {

ArgsRule noArgs();
ArgsRule exactArgs(int n);
ArgsRule rangeArgs(int min, int max);
ArgsRule minimumNArgs(int n);
ArgsRule maximumNArgs(int n);
// Every argument must be one of the command's validArgs.
ArgsRule onlyValidArgs();
// All rules must pass, checked in order.
ArgsRule matchAll(std::vector<ArgsRule> rules);

}  // namespace vesk::cli
