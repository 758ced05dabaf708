// The SSH tunnel: the raw SSH stream between standard input/output and a resource's ssh-proxy
// WebSocket endpoint. The `ssh` client runs it as its ProxyCommand.
#pragma once

#include <chrono>
#include <string>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// Where a kind of resource has its ssh-proxy endpoint (same meaning as TerminalTarget).
struct SSHProxyTarget {
    std::string Service;
    std::string PathFormat;
};

extern const SSHProxyTarget SSHProxyTargetWorkspace;
extern const SSHProxyTarget SSHProxyTargetContainer;
extern const SSHProxyTarget SSHProxyTargetVM;

struct SSHProxyOptions {
    int inFd = 0;
    int outFd = 1;
    std::chrono::milliseconds pongWait{60000};
    std::chrono::milliseconds pingInterval{30000};
};

// Runs one tunnel until either side ends it. Errors come only from before the tunnel is up
// (URL, dial, handshake); however relaying ends, the result is success.
Result<void> runSSHProxy(App& app, const SSHProxyTarget& target, const std::string& resourceID,
                         const SSHProxyOptions& options = {});

// The proxy commands' shared steps: check the login, take the host apart at `suffix`, resolve
// the name with `resolve` and tunnel to `target`. `kind` names the resource in "%s not found".
struct ProxyCommandKind {
    std::string suffix;  // ".corlane"
    std::string kind;    // "VM"
    SSHProxyTarget target;
    Result<std::string> (*resolve)(App& app, const std::string& nameOrID);
};
Result<void> runProxyCommand(App& app, const ProxyCommandKind& kind, const std::string& host);

}  // namespace vesk::cmd
