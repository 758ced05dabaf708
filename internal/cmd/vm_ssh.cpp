/*
 * Builds the argument list through which `vm ssh` runs the system's ssh client, and checks the
 * login user before it is used. The ProxyCommand runs this program's own proxy command to reach
 * the VM, and its text is escaped for ssh's %-token expansion. The destination and the other
 * options are plain strings.
 */
#include "internal/cmd/vm_ssh.h"

#include <fmt/format.h>

namespace vesk::cmd {

namespace {

// ProxyCommand values go through ssh's token expansion before the shell sees them.
std::string escapePercent(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        // Each '%' is doubled and everything else is copied as it is; for example "/opt/a%b"
        // becomes "/opt/a%%b".
        if (c == '%') out.push_back('%');
    }
    return out;
}

}  // namespace

std::vector<std::string> vmSSHArgs(const std::string& exe, const std::string& user,
                                   const std::string& vmName) {
    // The same host is used in the ProxyCommand and in the destination.
    const std::string host = vmName + ".corlane";
    // The paths are shell-quoted first and the whole option is escaped after, so the shell later
    // sees the quoted text with single '%' signs again.
    std::string proxy = escapePercent(
        fmt::format("ProxyCommand={} proxy {} 22", shellQuote(exe), shellQuote(host)));
    return {"-o",
            proxy,
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-o",
            "LogLevel=ERROR",
            "-o",
            "ServerAliveInterval=15",
            "-o",
            "ServerAliveCountMax=3",
            user + "@" + host};
}

Result<void> checkSSHUser(const std::string& user) {
    // An empty user, or one that starts with '-', is refused; "-oProxyCommand=x" is one example
    // this stops.
    if (user.empty() || user.front() == '-') return failf("invalid SSH user: \"{}\"", user);
    return {};
}

}  // namespace vesk::cmd
