// Interactive terminal sessions over WebSocket: workspace ssh, container shell, vm console.
#pragma once

#include <chrono>
#include <string>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// Where a kind of resource has its terminal: the service whose base URL is used and the path,
// with one %s for the resource's ID; and when the window size is sent.
struct TerminalTarget {
    std::string Service;
    std::string PathFormat;
    // A VM console learns its size only after its first shell prompt, not at once.
    bool sizeAfterPrompt = false;
};

extern const TerminalTarget TerminalTargetWorkspace;
extern const TerminalTarget TerminalTargetContainer;
extern const TerminalTarget TerminalTargetVM;

// What tests change; the defaults are what the program uses.
struct TerminalSessionOptions {
    int inFd = 0;
    int outFd = 1;
    int errFd = 2;
    // Read deadline after the handshake, renewed by every pong.
    std::chrono::milliseconds pongWait{60000};
    std::chrono::milliseconds pingInterval{30000};
};

// Runs one whole session: dial, handshake, raw mode, relay until the user detaches (Ctrl+]),
// SIGINT/SIGTERM, or the server ends it. No error for a detach, a signal, a normal close by the
// server, or a failed input or ping write.
Result<void> runGenericTerminalSession(App& app, const TerminalTarget& target,
                                       const std::string& resourceID,
                                       const TerminalSessionOptions& options = {});
// The same for a workspace.
Result<void> runTerminalSession(App& app, const std::string& workspaceID);

}  // namespace vesk::cmd
