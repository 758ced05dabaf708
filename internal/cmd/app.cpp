#include "internal/cmd/app.h"

#include "internal/client/services.h"

namespace vesk::cmd {

App::App(std::ostream& out, std::ostream& err, std::istream& in, Getenv getenv)
    : out(out), err(err), in(in), getenv(std::move(getenv)) {}

App::~App() = default;

client::Services& App::clients() {
    // New tokens from a refresh are kept the way every change of the configuration is: the
    // whole record is saved, and a failed save leaves them in use for the rest of the run.
    if (!services)
        services = std::make_unique<client::Services>(*cfg, [this] { (void)cfg->Save(); });
    return *services;
}

config::Config* GetConfig(App& app) {
    return app.cfg ? &*app.cfg : nullptr;
}

Result<void> loadRunConfig(App& app) {
    auto cfg = config::Load(app.cfgFile, app.getenv);
    if (!cfg) return failWrap("failed to load config", cfg.error());
    if (!app.outputFormat.empty()) cfg->overrideOutputFormatForRun(app.outputFormat);
    // An API key from the environment serves every call of this run and is never stored.
    if (auto key = nonEmpty(app.getenv, "VESK_API_KEY")) cfg->overrideAPIKeyForRun(*key);
    app.cfg = std::move(*cfg);
    return {};
}

Result<config::Config*> loadedConfig(App& app) {
    config::Config* cfg = GetConfig(app);
    if (!cfg) return fail("config not loaded");
    return cfg;
}

Result<void> RequireAuth(App& app) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    if ((*cfg)->IsAuthenticated()) return {};
    return fail("not authenticated. Run 'vesk auth login' first");
}

void needsLogin(App& app, cli::Command& cmd) {
    if (cmd.runnable())
        cmd.preRun = [&app](cli::Command&, const cli::Args&) { return RequireAuth(app); };
    for (const auto& child : cmd.commands())
        needsLogin(app, *child);
}

Result<std::string> RequireProject(App& app) {
    if (auto r = RequireAuth(app); !r) return std::unexpected(r.error());
    if (!app.cfg->ActiveProject.empty()) return app.cfg->ActiveProject;
    return fail("no project selected. Run 'vesk project select <id>' first");
}

}  // namespace vesk::cmd
