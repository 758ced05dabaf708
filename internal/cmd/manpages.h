// The hidden `__man <directory>` command, with which the build writes the manual pages.
#pragma once

#include <memory>

#include "internal/cli/command.h"

namespace vesk::cmd {

std::unique_ptr<cli::Command> newManCmd();

}  // namespace vesk::cmd
