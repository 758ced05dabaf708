/*
 * Implements the "config" command group: show, set, get, path and set-endpoint over the loaded
 * configuration. Each run function first obtains the config through loadedConfig and returns its
 * error unchanged if loading fails. The commands that change settings edit fields in memory and
 * then write them out with Save. newConfigCmd builds the command tree, binds each subcommand's run
 * lambda to these functions and attaches completion lambdas that offer key and value words.
 */
#include "internal/cli/args.h"
#include "internal/cmd/root.h"
#include "internal/util/yaml_writer.h"

namespace vesk::cmd {

namespace {

// Long help for "set"; its key list is only text, while the keys actually accepted are the ones
// runConfigSet checks.
constexpr const char* kSetLong =
    "Set a configuration value.\n"
    "\n"
    "Available keys:\n"
    "  api_endpoint     - Base API endpoint URL\n"
    "  output_format    - Default output format (table, json, yaml)\n"
    "  active_project   - Active project ID\n"
    "\n"
    "Examples:\n"
    "  vesk config set api_endpoint https://api.corlane.cloud\n"
    "  vesk config set output_format json";

constexpr const char* kSetEndpointLong =
    "Set all service endpoints to a single base URL.\n"
    "\n"
    "This is useful for switching between environments (production, staging, local).\n"
    "\n"
    "Examples:\n"
    "  vesk config set-endpoint https://api.corlane.cloud\n"
    "  vesk config set-endpoint http://localhost:8080";

}  // namespace

Result<void> runConfigShow(App& app) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    const config::Config& c = **cfg;
    auto doc = yaml::Node::map();
    doc.set("api_endpoint", yaml::Node::str(c.APIEndpoint));
    doc.set("active_project", yaml::Node::str(c.ActiveProject));
    doc.set("output_format", yaml::Node::str(c.OutputFormat));
    // Built with raw rather than str, so the bare words true or false go out unchanged; the email
    // line is added only when an email is stored.
    doc.set("authenticated", yaml::Node::raw(c.IsAuthenticated() ? "true" : "false"));
    if (!c.Auth.Email.empty()) doc.set("email", yaml::Node::str(c.Auth.Email));
    app.out << yaml::emit(doc, 4);
    return {};
}

// Only three keys can be written; email and user_id are readable through get but not settable
// here. An unknown key or a bad output format returns before Save, so nothing is written to disk
// in those cases.
Result<void> runConfigSet(App& app, const std::string& key, const std::string& value) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    config::Config& c = **cfg;
    if (key == "api_endpoint") {
        c.APIEndpoint = value;
    } else if (key == "output_format") {
        // The match is exact and case-sensitive, so "JSON" is rejected.
        if (value != "table" && value != "json" && value != "yaml")
            return failf("invalid output format: {} (must be table, json, or yaml)", value);
        c.setOutputFormat(value);
    } else if (key == "active_project") {
        c.ActiveProject = value;
    } else {
        return failf("unknown config key: {}", key);
    }
    // Save runs after the field has changed in memory; a save failure is wrapped and the success
    // line is not printed.
    if (auto r = c.Save(); !r) return failWrap("failed to save config", r.error());
    app.printer->Success("Configuration updated: {} = {}", key, value);
    return {};
}

Result<void> runConfigGet(App& app, const std::string& key) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    const config::Config& c = **cfg;
    // Every matching branch below sets value, and the only other branch returns, so the
    // dereference when printing never sees null.
    const std::string* value = nullptr;
    if (key == "api_endpoint")
        value = &c.APIEndpoint;
    else if (key == "output_format")
        value = &c.OutputFormat;
    else if (key == "active_project")
        value = &c.ActiveProject;
    else if (key == "email")
        value = &c.Auth.Email;
    else if (key == "user_id")
        value = &c.Auth.UserID;
    else
        return failf("unknown config key: {}", key);
    app.out << *value << "\n";
    return {};
}

Result<void> runConfigPath(App& app) {
    auto path = config::ConfigPath(app.getenv);
    // When ConfigPath yields no path, its error is dropped, the default location text is printed
    // instead and the command still succeeds.
    app.out << (path ? *path : std::string("~/.config/vesk/config.yaml")) << "\n";
    return {};
}

Result<void> runConfigSetEndpoint(App& app, const std::string& url) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    config::Config& c = **cfg;
    // APIEndpoint and every service endpoint receive the same URL; the URL's form is not checked.
    c.APIEndpoint = url;
    c.Services.setAll(url);
    if (auto r = c.Save(); !r) return failWrap("failed to save config", r.error());
    app.printer->Success("All endpoints set to: {}", url);
    return {};
}

std::unique_ptr<cli::Command> newConfigCmd(App& app) {
    auto group = std::make_unique<cli::Command>("config", "Manage CLI configuration");
    group->longHelp = "View and modify vesk CLI configuration settings.";

    auto show = std::make_unique<cli::Command>("show", "Show current configuration");
    // Each run lambda captures app by reference, so the App must outlive the command tree.
    show->run = [&app](cli::Command&, const cli::Args&) { return runConfigShow(app); };
    group->add(std::move(show));

    auto set = std::make_unique<cli::Command>("set <key> <value>", "Set a configuration value");
    set->longHelp = kSetLong;
    set->argsRule = cli::exactArgs(2);
    set->validArgs = {};
    // With no arguments yet, offers the settable keys that start with the typed prefix; after
    // "output_format", offers the three format words; in any other position, returns an empty
    // list. File completion is turned off in every case.
    set->completeArgs = [](const cli::CompletionRequest& r, int* directive) {
        const cli::Args& args = r.args;
        const std::string& prefix = r.toComplete;
        *directive = cli::kCompNoFileComp;
        std::vector<std::string> out;
        if (args.empty()) {
            for (const char* k : {"api_endpoint", "output_format", "active_project"})
                if (std::string_view(k).starts_with(prefix)) out.emplace_back(k);
        } else if (args.size() == 1 && args[0] == "output_format") {
            for (const char* k : {"table", "json", "yaml"})
                if (std::string_view(k).starts_with(prefix)) out.emplace_back(k);
        }
        return out;
    };
    // Reads a[0] and a[1] without checks, relying on the exactArgs(2) rule set above.
    set->run = [&app](cli::Command&, const cli::Args& a) { return runConfigSet(app, a[0], a[1]); };
    group->add(std::move(set));

    auto get = std::make_unique<cli::Command>("get <key>", "Get a configuration value");
    get->argsRule = cli::exactArgs(1);
    // Offers keys only for the first argument, including the read-only email and user_id.
    get->completeArgs = [](const cli::CompletionRequest& r, int* directive) {
        *directive = cli::kCompNoFileComp;
        std::vector<std::string> out;
        if (r.args.empty())
            for (const char* k :
                 {"api_endpoint", "output_format", "active_project", "email", "user_id"})
                if (std::string_view(k).starts_with(r.toComplete)) out.emplace_back(k);
        return out;
    };
    get->run = [&app](cli::Command&, const cli::Args& a) { return runConfigGet(app, a[0]); };
    group->add(std::move(get));

    auto path = std::make_unique<cli::Command>("path", "Print the config file path");
    path->run = [&app](cli::Command&, const cli::Args&) { return runConfigPath(app); };
    group->add(std::move(path));

    auto setEndpoint = std::make_unique<cli::Command>("set-endpoint <url>",
                                                      "Set all service endpoints to a base URL");
    setEndpoint->longHelp = kSetEndpointLong;
    setEndpoint->argsRule = cli::exactArgs(1);
    // Returns no candidates and turns file completion off, so nothing is suggested for the URL.
    setEndpoint->completeArgs = [](const cli::CompletionRequest&, int* directive) {
        *directive = cli::kCompNoFileComp;
        return std::vector<std::string>{};
    };
    setEndpoint->run = [&app](cli::Command&, const cli::Args& a) {
        return runConfigSetEndpoint(app, a[0]);
    };
    group->add(std::move(setEndpoint));
    return group;
}

}  // namespace vesk::cmd
