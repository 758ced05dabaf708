/*
 * Forwards each terminal command to its session runner: workspaces to their own runner, containers
 * to the generic runner with the container target.
 */
#include "internal/cmd/session_handover.h"

#include "internal/cmd/terminal.h"

namespace vesk::cmd {

Result<void> handOverWorkspaceTerminal(App& app, const std::string& workspaceID) {
    return runTerminalSession(app, workspaceID);
}

Result<void> handOverContainerTerminal(App& app, const std::string& containerID) {
    return runGenericTerminalSession(app, TerminalTargetContainer, containerID);
}

}  // namespace vesk::cmd
