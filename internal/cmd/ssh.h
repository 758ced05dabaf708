// SSH client configuration for Corlane hosts.
#pragma once

#include <string>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// The block `ssh setup` appends to ~/.ssh/config, naming the running executable.
std::string getSSHConfigBlock();
// The same block for a given program path.
std::string sshConfigBlockFor(const std::string& programPath);
// The program path as it belongs in a ProxyCommand line: unchanged when it holds only
// characters no shell treats specially, otherwise single-quoted; "%" is doubled either way.
std::string quoteForProxyCommand(const std::string& path);

// Adds the block to ~/.ssh/config (replacing an existing one with `force`) and prints the result.
Result<void> setupSSHConfig(App& app, bool force);

}  // namespace vesk::cmd
