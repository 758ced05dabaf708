// What every command shares: the standard streams, the environment, the global flags, and
// the configuration and printer that the pre-run step creates.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "internal/config/config.h"
#include "internal/output/printer.h"
#include "internal/util/env.h"
#include "internal/util/error.h"

namespace vesk::cmd {

struct App {
    App(std::ostream& out, std::ostream& err, std::istream& in, Getenv getenv)
        : out(out), err(err), in(in), getenv(std::move(getenv)) {}

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    Getenv getenv;
    int stdoutFd = 1;  // where colour support is decided

    // Global flags.
    std::string cfgFile;
    std::string outputFormat;
    bool verbose = false;
    bool noColor = false;

    // Set by the pre-run step; empty under `completion`.
    std::optional<config::Config> cfg;
    std::unique_ptr<output::Printer> printer;
};

// The loaded configuration, or null before the pre-run step (and under `completion`).
config::Config* GetConfig(App& app);
// Fails unless a credential (access token or API key) is stored.
Result<void> RequireAuth(App& app);
// The active project's ID, or why there is none.
Result<std::string> RequireProject(App& app);

}  // namespace vesk::cmd
