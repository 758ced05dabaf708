// What every command shares: the standard streams, the environment, the global flags, and
// the configuration, printer and service clients that the pre-run step makes possible.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "internal/cli/command.h"
#include "internal/config/config.h"
#include "internal/output/printer.h"
#include "internal/util/env.h"
#include "internal/util/error.h"

namespace vesk::client {
class Services;
}

namespace vesk::cmd {

struct App {
    App(std::ostream& out, std::ostream& err, std::istream& in, Getenv getenv);
    ~App();

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    Getenv getenv;
    int stdoutFd = 1;  // where colour support is decided
    int stderrFd = 2;  // a terminal here gets progress lines; -1: never a terminal

    // Global flags.
    std::string cfgFile;
    std::string outputFormat;
    bool verbose = false;
    bool noColor = false;

    // Set by the pre-run step; empty under `completion`.
    std::optional<config::Config> cfg;
    std::unique_ptr<output::Printer> printer;

    // The service clients of this run, built on first use over `cfg`. A test may install its
    // own before running a command.
    client::Services& clients();
    std::unique_ptr<client::Services> services;
};

// The loaded configuration, or null before the pre-run step (and under `completion`).
config::Config* GetConfig(App& app);
// The same, failing before the pre-run step instead of giving null.
Result<config::Config*> loadedConfig(App& app);
// Loads this run's configuration into `app.cfg`: the file (`--config` or the default), the
// environment's overrides, then `--output` and VESK_API_KEY for this run only.
Result<void> loadRunConfig(App& app);
// Fails unless a credential (access token or API key) is stored.
Result<void> RequireAuth(App& app);
// Declares that `cmd`, and every command below it, needs a login: RequireAuth runs after the
// pre-run step, before the action. Call it once the group is complete.
void needsLogin(App& app, cli::Command& cmd);
// The active project's ID, or why there is none.
Result<std::string> RequireProject(App& app);

}  // namespace vesk::cmd
