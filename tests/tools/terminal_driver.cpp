// Runs one terminal session the way `workspace ssh`, `container shell` and `vm console` do,
// for end-to-end tests of the session itself:
//   vesk_terminal_driver workspace|container|vm <id> [pong-wait-ms ping-interval-ms]
// The configuration comes from HOME like vesk's; errors end with "Error: ..." and status 1.
#include <iostream>
#include <string>

#include "internal/cmd/terminal.h"
#include "internal/config/config.h"
#include "internal/output/printer.h"

int main(int argc, char** argv) {
    using namespace vesk;
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: vesk_terminal_driver workspace|container|vm <id> [pong-ms ping-ms]\n";
        return 2;
    }
    std::string kind = argv[1];
    const cmd::TerminalTarget* target = kind == "workspace"   ? &cmd::TerminalTargetWorkspace
                                        : kind == "container" ? &cmd::TerminalTargetContainer
                                        : kind == "vm"        ? &cmd::TerminalTargetVM
                                                              : nullptr;
    if (!target) return 2;
    cmd::App app(std::cout, std::cerr, std::cin, systemGetenv());
    auto cfg = config::Load("", app.getenv);
    if (!cfg) {
        std::cerr << "Error: " << cfg.error().message() << "\n";
        return 1;
    }
    if (auto key = nonEmpty(app.getenv, "VESK_API_KEY")) cfg->overrideAPIKeyForRun(*key);
    app.cfg = std::move(*cfg);
    cmd::TerminalSessionOptions options;
    if (argc == 5) {
        options.pongWait = std::chrono::milliseconds(std::stoll(argv[3]));
        options.pingInterval = std::chrono::milliseconds(std::stoll(argv[4]));
    }
    auto r = cmd::runGenericTerminalSession(app, *target, argv[2], options);
    std::cout.flush();
    if (!r) {
        std::cerr << "Error: " << r.error().message() << "\n";
        return 1;
    }
    return 0;
}
