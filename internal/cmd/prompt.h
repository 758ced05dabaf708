// Questions asked before destructive actions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"

namespace vesk::cmd {

// Writes `prompt` (which ends in "[y/N] ") without a line end and reads one line: only a first
// blank-separated word of exactly "y" or "Y" agrees. Anything else, including the end of
// input, prints the information line "Cancelled" and returns false.
bool confirm(App& app, std::string_view prompt);

// Reads one line from standard input; nothing at the end of input.
std::optional<std::string> readLine(App& app);

// Reads one whole line, without its line end, for questions that need an answer: input that
// ends before a newline fails with "EOF", even when some text came first.
Result<std::string> readAnswer(App& app);

}  // namespace vesk::cmd
