// The root `proxy` command: the ProxyCommand the SSH client runs for "<vm-name>.corlane".
#include "internal/cli/args.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"
#include "internal/cmd/sshproxy.h"

namespace vesk::cmd {

namespace {

constexpr const char* kProxyLong =
    "SSH ProxyCommand that tunnels SSH over WebSocket to a VM.\n"
    "\n"
    "This command is NOT meant to be run directly. It is invoked by SSH\n"
    "as a ProxyCommand when connecting to *.corlane hosts.\n"
    "\n"
    "Setup: vesk ssh setup\n"
    "\n"
    "Or add to ~/.ssh/config:\n"
    "  Host *.corlane\n"
    "    ProxyCommand vesk proxy %h %p";

}  // namespace

std::unique_ptr<cli::Command> newProxyCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("proxy <host> [port]",
                                              "SSH proxy for VMs (used by SSH ProxyCommand)");
    cmd->longHelp = kProxyLong;
    cmd->hidden = true;
    cmd->argsRule = cli::rangeArgs(1, 2);
    // The port is accepted for the ProxyCommand's "%p" and not used: the endpoint is fixed.
    cmd->run = [&app](cli::Command&, const cli::Args& args) {
        static const ProxyCommandKind kVM{".corlane", "VM", SSHProxyTargetVM, resolveVM};
        return runProxyCommand(app, kVM, args[0]);
    };
    needsLogin(app, *cmd);
    return cmd;
}

}  // namespace vesk::cmd
