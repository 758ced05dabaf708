// Where the terminal commands hand over to their WebSocket session once their own checks (login,
// resolution, running state) have passed. One function per command.
#pragma once

#include <string>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// `workspace ssh`: the terminal session of a running workspace.
Result<void> handOverWorkspaceTerminal(App& app, const std::string& workspaceID);
// `container shell`: the terminal session of a running container.
Result<void> handOverContainerTerminal(App& app, const std::string& containerID);

}  // namespace vesk::cmd
