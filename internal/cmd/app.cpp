#include "internal/cmd/app.h"

namespace vesk::cmd {

config::Config* GetConfig(App& app) { return app.cfg ? &*app.cfg : nullptr; }

Result<void> RequireAuth(App& app) {
    config::Config* cfg = GetConfig(app);
    if (!cfg) return fail("config not loaded");
    if (cfg->IsAuthenticated()) return {};
    return fail("not authenticated. Run 'vesk auth login' first");
}

Result<std::string> RequireProject(App& app) {
    if (auto r = RequireAuth(app); !r) return std::unexpected(r.error());
    if (!app.cfg->ActiveProject.empty()) return app.cfg->ActiveProject;
    return fail("no project selected. Run 'vesk project select <id>' first");
}

}  // namespace vesk::cmd
