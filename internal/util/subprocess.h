// Running other programs as child processes. Failures read the way users know them from Go
// tools: "fork/exec PATH: permission denied", "exit status 2", "signal: killed".
#pragma once

#include <string>
#include <vector>

#include "internal/util/error.h"

namespace vesk {

// Runs the program at `path` (not looked up in PATH) with `args`, standard input from
// /dev/null, and returns its standard output and standard error together, in the order
// written. A program that cannot be started, or ends other than with status 0, fails.
Result<std::string> combinedOutput(const std::string& path, const std::vector<std::string>& args);

// Runs `program` (looked up in PATH unless it holds a "/") with `args` on this process's own
// standard input, output and error, and waits for it.
Result<void> runAttached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk
