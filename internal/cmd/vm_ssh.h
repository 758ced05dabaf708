// How `vm ssh` runs the system's ssh client: the argument list that sends the connection
// through `vesk proxy`, built apart from running it so it can be checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/shell_quote.h"

namespace vesk::cmd {

using vesk::shellQuote;

// The arguments after the program name "ssh": a ProxyCommand that runs `exe proxy
// <vmName>.corlane 22`, the host-key, log-level and keep-alive options, and the destination
// <user>@<vmName>.corlane. ssh expands %-tokens in a ProxyCommand, so a '%' in the path or
// name is doubled to stay literal.
std::vector<std::string> vmSSHArgs(const std::string& exe, const std::string& user,
                                   const std::string& vmName);

// ssh reads an argument that starts with '-' as an option, even in the destination's place;
// a user name from the platform must never turn into one.
Result<void> checkSSHUser(const std::string& user);

}  // namespace vesk::cmd
