#include "internal/cmd/session_handover.h"

namespace vesk::cmd {

// The WebSocket sessions are not wired in yet; each command stops here, after its checks.

Result<void> handOverWorkspaceTerminal(App&, const std::string&) {
    return fail("internal error: workspace terminal sessions are not yet available");
}

Result<void> handOverWorkspaceSSHProxy(App&, const std::string&) {
    return fail("internal error: workspace SSH tunnels are not yet available");
}

Result<void> handOverContainerTerminal(App&, const std::string&) {
    return fail("internal error: container terminal sessions are not yet available");
}

Result<void> handOverContainerSSHProxy(App&, const std::string&) {
    return fail("internal error: container SSH tunnels are not yet available");
}

}  // namespace vesk::cmd
