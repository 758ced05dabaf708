/*
 * Implements the compute kit's non-template helpers: the --language flag and its parsing, the
 * lines shown before a terminal session, port targets, the two-argument port command and the
 * hidden ssh proxy command. Each command builder captures App by reference and moves its action or
 * kind into the run lambda.
 */
#include "internal/cmd/compute_kit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/cmd/port_arg.h"

namespace vesk::cmd {

void languageFlag(cli::FlagSet& flags, std::string* target, const LanguageWords& words) {
    flags.stringVar(target, "language", "l", "python", "programming language").completions =
        words.offered;
}

Result<int> languageOf(const LanguageWords& words, const std::string& word) {
    // parse returns 0 for a word it does not know; the error then lists the offered words joined
    // by ", ".
    if (int language = words.parse(word); language != 0) return language;
    return failf("invalid language: {} (valid: {})", word, fmt::join(words.offered, ", "));
}

void announceTerminal(App& app, std::string_view what) {
    app.printer->Info("Connecting to {}...", what);
    app.printer->Muted("Press Ctrl+] to disconnect");
}

Result<PortTarget> typedPortTarget(const std::string& id, const std::string& portText) {
    // The port text is read by parsePortArg, whose error passes through unchanged.
    auto port = parsePortArg(portText);
    if (!port) return std::unexpected(port.error());
    return PortTarget{id, *port};
}

Result<PortTarget> resolvedPortTarget(App& app, Resolver resolve, const std::string& nameOrID,
                                      const std::string& portText) {
    auto id = resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    return typedPortTarget(*id, portText);
}

std::unique_ptr<cli::Command> portCommand(App& app, const char* use, const char* shortHelp,
                                          PortAction action) {
    auto cmd = std::make_unique<cli::Command>(use, shortHelp);
    cmd->argsRule = cli::exactArgs(2);
    cmd->run = [&app, action = std::move(action)](cli::Command&, const cli::Args& a) {
        return action(app, a[0], a[1]);
    };
    return cmd;
}

std::unique_ptr<cli::Command> proxyCommand(App& app, ProxyCommandKind kind) {
    auto cmd = std::make_unique<cli::Command>(
        "proxy <host>", fmt::format("SSH proxy for {}s (used by SSH ProxyCommand)", kind.kind));
    cmd->longHelp = fmt::format(
        "SSH ProxyCommand that tunnels SSH over WebSocket to a {}.\n"
        "\n"
        "This command is NOT meant to be run directly. It is invoked by SSH\n"
        "as a ProxyCommand when connecting to *{} hosts.\n"
        "\n"
        "Setup: vesk ssh setup",
        kind.kind, kind.suffix);
    // Kept out of help listings, since ssh runs it rather than the user.
    cmd->hidden = true;
    cmd->argsRule = cli::exactArgs(1);
    // kind is moved into the lambda, which outlives this call.
    cmd->run = [&app, kind = std::move(kind)](cli::Command&, const cli::Args& a) {
        return runProxyCommand(app, kind, a[0]);
    };
    return cmd;
}

}  // namespace vesk::cmd
