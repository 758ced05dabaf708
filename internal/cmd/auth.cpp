/*
 * Implements signing in by e-mail and password or by a GitHub device sign-in, plus logout, whoami,
 * token and the api-key group, and builds their command trees. Run functions read this run's
 * configuration through loadedConfig and call the platform through app.clients(). Both sign-in
 * paths end in saveSession, which stores the session only when the reply carries both token and
 * user. The device path goes through a DeviceSignIn of four functions, so its start, poll, clock
 * and sleep can be replaced. Every command built here captures App by reference, so the App must
 * outlive the tree.
 */
#include "internal/cmd/auth.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include "auth/v1/service.connect.h"
#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/prompt.h"
#include "internal/cmd/root.h"
#include "internal/output/spinner.h"
#include "internal/term/password.h"
#include "internal/util/ascii.h"
#include "internal/util/timefmt.h"
#include "internal/util/utf8.h"

namespace vesk::cmd {

namespace {

// The password is read from this descriptor through the terminal, not from app.in, which
// readAnswer uses for the visible prompts.
constexpr int kStdinFd = 0;
// Polling faster than this would only load the platform; the user needs longer than that.
constexpr int32_t kMinPollSeconds = 5;

constexpr const char* kAuthLong =
    "Login, logout, and manage authentication with the Corlane Cloud Platform.";

constexpr const char* kAuthLoginLong =
    "Login to the Corlane Cloud Platform.\n"
    "\n"
    "Examples:\n"
    "  vesk auth login                           # Interactive login\n"
    "  vesk auth login --email user@example.com\n"
    "  vesk auth login --github                  # Login with GitHub";

// Differs from kAuthLoginLong only in its first example, which offers the method menu that the
// top-level login shows.
constexpr const char* kLoginLong =
    "Login to the Corlane Cloud Platform.\n"
    "\n"
    "Examples:\n"
    "  vesk login                           # Interactive login (choose method)\n"
    "  vesk login --email user@example.com\n"
    "  vesk login --github                  # Login with GitHub";

// Stores the session a sign-in returned. A reply without token or user stores nothing: half a
// session would pass RequireAuth and fail later in a confusing way.
template <typename Reply>
Result<void> saveSession(config::Config& cfg, const Reply& reply, std::string_view context) {
    // Both checks run before SetAuth, so nothing is written for a partial reply; `context`
    // prefixes each error, e.g. "login failed: the platform's reply carried no token".
    if (!reply.has_token()) return failf("{}: the platform's reply carried no token", context);
    if (!reply.has_user()) return failf("{}: the platform's reply carried no user", context);
    // One call stores access token, refresh token, user ID and e-mail; a storage failure is
    // wrapped with its own message instead of `context`.
    if (auto r = cfg.SetAuth(reply.token().access_token(), reply.token().refresh_token(),
                             reply.user().id(), reply.user().email());
        !r)
        return failWrap("failed to save credentials", r.error());
    return {};
}

// Only the fields not given as flags are prompted for: the e-mail is read visibly and trimmed, the
// password is read without echo and kept exactly as typed.
Result<void> runPasswordLogin(App& app, config::Config& cfg, const LoginOptions& o) {
    std::string email = o.email;
    if (email.empty()) {
        app.out << "Email: ";
        // Flushed so the prompt is visible before the blocking read.
        app.out.flush();
        auto line = readAnswer(app);
        if (!line) return failWrap("failed to read email", line.error());
        email = trimWhitespace(*line);
    }
    std::string password = o.password;
    if (password.empty()) {
        app.out << "Password: ";
        app.out.flush();
        auto typed = term::readPassword(kStdinFd);
        // The user's Enter was not echoed either.
        app.out << "\n";
        // The newline is written before this check, so the cursor moves on even when reading
        // failed.
        if (!typed) return failWrap("failed to read password", typed.error());
        password = std::move(*typed);
    }

    auth::v1::LoginRequest req;
    req.set_email(email);
    req.set_password(password);
    // The anonymous client is used because no credential exists yet; the e-mail in the success
    // line is read only after saveSession has confirmed a user is present.
    auto reply = app.clients().anonymousAuth().Login(req);
    if (!reply) return failWrap("login failed", reply.error());
    if (auto r = saveSession(cfg, *reply, "login failed"); !r) return r;
    app.printer->Success("Logged in as {}", reply->user().email());
    return {};
}

// Polls until the platform decides, the code runs out, or the deadline passes.
Result<auth::v1::PollDeviceAuthResponse> waitForDecision(
    const DeviceSignIn& device, const auth::v1::StartDeviceAuthResponse& started) {
    // The platform's interval is raised to at least kMinPollSeconds: interval 2 gives 5-second
    // sleeps, interval 10 stays 10. The deadline uses device.now, so a test clock controls it.
    const auto interval = std::chrono::seconds(std::max(started.interval(), kMinPollSeconds));
    const auto deadline = device.now() + std::chrono::seconds(started.expires_in());
    // Each round sleeps before it polls, so the first poll comes one interval after start; with
    // expires_in 900 and interval 5, about 180 polls at most. An expires_in of zero or less makes
    // no poll and gives the timeout error.
    while (device.now() < deadline) {
        device.sleep(interval);
        auto reply = device.poll(started.device_code());
        // A failed call ends the wait at once; it is not retried.
        if (!reply) return failWrap("authentication failed", reply.error());
        const std::string& status = reply->status();
        if (status == "complete") return reply;
        if (status == "expired") return fail("authentication code expired, please try again");
        if (status == "denied") return fail("authentication was denied");
        // "pending", and anything else the platform may send, means: keep waiting.
    }
    return fail("authentication timed out, please try again");
}

// A value outside the Role enum is printed as its number instead of failing.
std::string roleName(int role) {
    if (auth::v1::Role_IsValid(role)) return auth::v1::Role_Name(static_cast<auth::v1::Role>(role));
    return std::to_string(role);
}

}  // namespace

// The lambdas capture app by reference, so the result must not outlive the App; clients() is
// looked up on each call, so services a test installed are the ones used.
DeviceSignIn platformDeviceSignIn(App& app) {
    return DeviceSignIn{
        .start = [&app] { return app.clients().anonymousAuth().StartDeviceAuth({}); },
        .poll =
            [&app](const std::string& deviceCode) {
                auth::v1::PollDeviceAuthRequest req;
                req.set_device_code(deviceCode);
                return app.clients().anonymousAuth().PollDeviceAuth(req);
            },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
    };
}

// The configuration is checked before starting, so no device code is requested when the session
// could not be stored. The URL and code go straight to app.out so each stands on its own line.
Result<void> runDeviceLogin(App& app, const DeviceSignIn& device) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    auto started = device.start();
    if (!started) return failWrap("failed to start GitHub authentication", started.error());

    app.printer->NewLine();
    app.printer->Info("To authenticate, open this URL in your browser:");
    // Both come from the platform; the terminal shows them and acts on nothing in them.
    app.out << "\n  " << visibleText(started->verification_uri()) << "\n\n";
    app.printer->Info("And enter this code:");
    app.out << "\n  " << visibleText(started->user_code()) << "\n\n";

    // The spinner covers the whole wait and is stopped before the result is checked, so a failed
    // wait does not leave it running.
    output::SimpleSpinner spinner("Waiting for authentication...", app.out);
    spinner.Start();
    auto decided = waitForDecision(device, *started);
    spinner.Stop();
    if (!decided) return std::unexpected(decided.error());

    // saveSession has checked token and user, so the e-mail read below comes from a user the reply
    // carried.
    if (auto r = saveSession(**cfg, *decided, "authentication failed"); !r) return r;
    if (decided->is_new_user())
        app.printer->Success("Welcome! Account created and logged in as {}",
                             decided->user().email());
    else
        app.printer->Success("Logged in as {}", decided->user().email());
    return {};
}

// The menu appears only for `login` (offerMenu) when neither --github nor --email was given;
// --password alone still shows it. An empty answer or "1" picks GitHub, "2" keeps e-mail and
// password, anything else fails naming the choice.
Result<void> runLogin(App& app, const LoginOptions& o, bool offerMenu) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    bool github = o.github;
    if (!github && offerMenu && o.email.empty()) {
        app.out << "How would you like to login?\n"
                   "\n"
                   "  1) GitHub (recommended)\n"
                   "  2) Email & Password\n"
                   "\n"
                   "Choose [1-2]: ";
        app.out.flush();
        auto line = readAnswer(app);
        if (!line) return failWrap("failed to read choice", line.error());
        std::string choice(trimWhitespace(*line));
        if (choice.empty() || choice == "1")
            github = true;
        else if (choice != "2")
            return failf("invalid choice: {}", choice);
    }
    // The device path loads the configuration again itself; the password path uses the one loaded
    // here.
    if (github) return runDeviceLogin(app, platformDeviceSignIn(app));
    return runPasswordLogin(app, **cfg, o);
}

Result<void> runLogout(App& app) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    config::Config& c = **cfg;
    // Being logged out is not an error: the command reports it and succeeds.
    if (!c.IsAuthenticated()) {
        app.printer->Info("Not logged in");
        return {};
    }
    // Ending the session on the platform is a courtesy: logging out works offline too.
    if (!c.Auth.AccessToken.empty()) (void)app.clients().auth().Logout({});
    // Local credentials are cleared even when the remote logout failed.
    if (auto r = c.ClearAuth(); !r) return failWrap("failed to clear credentials", r.error());
    app.printer->Success("Logged out successfully");
    return {};
}

// Uses the authenticated client; needsLogin on whoami makes sure a credential is stored before
// this runs.
Result<void> runWhoami(App& app) {
    auto reply = app.clients().auth().GetMe({});
    if (!reply) return failWrap("failed to get user info", reply.error());
    if (!reply->has_user())
        return fail("failed to get user info: the platform's reply carried no user");
    const auth::v1::User& u = reply->user();
    app.printer->KeyValue("ID", u.id());
    app.printer->KeyValue("Email", u.email());
    app.printer->KeyValue("Role", roleName(u.role()));
    if (!u.github_username().empty()) app.printer->KeyValue("GitHub", u.github_username());
    app.printer->KeyValue("Active", u.is_active());
    return {};
}

// Prints a masked form of the stored credential, the API key first when both are present. A
// 20-character key prints its first 8 and last 4 characters around "...".
Result<void> runToken(App& app) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    const config::AuthConfig& a = (*cfg)->Auth;
    if (!a.APIKey.empty()) {
        // A key too short for "first 8 ... last 4" is only reported as present.
        if (a.APIKey.size() < 8)
            app.out << "API Key: [set]\n";
        else
            app.out << "API Key: " << a.APIKey.substr(0, 8) << "..."
                    << a.APIKey.substr(a.APIKey.size() - 4) << "\n";
    } else if (a.AccessToken.size() > 20) {
        // Only tokens over 20 characters are shortened: a 30-character token shows its first 10
        // and last 10, hiding the middle 10; shorter ones are only reported as set.
        app.out << "Access Token: " << a.AccessToken.substr(0, 10) << "..."
                << a.AccessToken.substr(a.AccessToken.size() - 10) << "\n";
    } else if (!a.AccessToken.empty()) {
        app.out << "Access Token: [set]\n";
    } else {
        app.out << "Not authenticated\n";
    }
    return {};
}

// The raw key exists only in this reply: it is printed in the box and in the export hint, and is
// not stored in the configuration.
Result<void> runAPIKeyCreate(App& app, const std::string& name) {
    auth::v1::CreateAPIKeyRequest req;
    req.set_name(name);
    auto reply = app.clients().auth().CreateAPIKey(req);
    if (!reply) return failWrap("failed to create API key", reply.error());
    app.printer->Success("API key created: {}", name);
    app.printer->NewLine();
    app.printer->Warn("Save this key now - it won't be shown again!");
    app.out << "\n  " << reply->raw_key() << "\n\n";
    app.printer->Muted("Use with: vesk auth api-key use <key>");
    app.printer->Muted("Or set: export VESK_API_KEY={}", reply->raw_key());
    return {};
}

Result<void> runAPIKeyList(App& app) {
    auto reply = app.clients().auth().ListAPIKeys({});
    if (!reply) return failWrap("failed to list API keys", reply.error());
    // An empty list gives a message instead of a table with only headers.
    if (reply->api_keys().empty()) {
        app.printer->Info("No API keys found");
        return {};
    }
    // One row per key: the prefix followed by "...", creation as a date, last use to the minute,
    // or "Never" when the reply has no last-use time.
    output::Table table{{"ID", "NAME", "PREFIX", "CREATED", "LAST USED"}, {}};
    for (const auth::v1::APIKey& k : reply->api_keys())
        table.Rows.push_back(
            {k.id(), k.name(), k.key_prefix() + "...", formatDate(k.created_at().seconds()),
             k.has_last_used_at() ? formatDateTimeMinutes(k.last_used_at().seconds()) : "Never"});
    return app.printer->Print(table);
}

// Options of `api-key delete`: the ID from its argument, `yes` from --yes/-y.
struct APIKeyDeleteOptions {
    std::string id;
    bool yes = false;
};

Result<void> runAPIKeyDelete(App& app, const APIKeyDeleteOptions& o) {
    if (!o.yes) {
        app.out << "Are you sure you want to delete API key " << o.id << "? [y/N] ";
        app.out.flush();
        // Unlike the other confirmations, the whole answer counts: " Y " agrees, "y please"
        // does not.
        if (lowerASCII(trimWhitespace(readLine(app).value_or(""))) != "y") {
            // Cancelling is not an error; the command succeeds without calling the platform.
            app.printer->Info("Cancelled");
            return {};
        }
    }
    auth::v1::DeleteAPIKeyRequest req;
    req.set_id(o.id);
    if (auto reply = app.clients().auth().DeleteAPIKey(req); !reply)
        return failWrap("failed to delete API key", reply.error());
    app.printer->Success("API key deleted");
    return {};
}

Result<void> runAPIKeyUse(App& app, const std::string& key) {
    auto cfg = loadedConfig(app);
    if (!cfg) return std::unexpected(cfg.error());
    // The key is stored as given, with no check against the platform first.
    if (auto r = (*cfg)->SetAPIKey(key); !r) return failWrap("failed to save API key", r.error());
    app.printer->Success("Now using API key for authentication");
    return {};
}

namespace {

// Builds both top-level `login` and `auth login`; they differ only in offerMenu and long help. The
// options sit in a shared_ptr so the flags' pointers stay valid as long as the run lambda holds
// it.
std::unique_ptr<cli::Command> newLoginCommand(App& app, bool offerMenu, const char* longHelp) {
    auto cmd = std::make_unique<cli::Command>("login", "Login to your account");
    cmd->longHelp = longHelp;
    auto o = std::make_shared<LoginOptions>();
    cmd->flags().stringVar(&o->email, "email", "e", "", "email address");
    cmd->flags().stringVar(&o->password, "password", "p", "",
                           "password (not recommended, use interactive)");
    cmd->flags().boolVar(&o->github, "github", "", false, "login with GitHub");
    cmd->run = [&app, o, offerMenu](cli::Command&, const cli::Args&) {
        return runLogin(app, *o, offerMenu);
    };
    return cmd;
}

// Order matters: completeNames and needsLogin are applied once create, list and delete are in the
// group, so `use`, added afterwards, gets neither.
std::unique_ptr<cli::Command> newAPIKeyCmd(App& app) {
    auto group = std::make_unique<cli::Command>("api-key", "Manage API keys");

    auto create = std::make_unique<cli::Command>("create <name>", "Create a new API key");
    create->argsRule = cli::exactArgs(1);
    create->run = [&app](cli::Command&, const cli::Args& a) { return runAPIKeyCreate(app, a[0]); };
    group->add(std::move(create));

    auto list = std::make_unique<cli::Command>("list", "List API keys");
    list->run = [&app](cli::Command&, const cli::Args&) { return runAPIKeyList(app); };
    group->add(std::move(list));

    auto del = std::make_unique<cli::Command>("delete <id>", "Delete an API key");
    del->argsRule = cli::exactArgs(1);
    // Shared so the flag's target lives as long as the run lambda that reads it.
    auto yes = std::make_shared<bool>(false);
    del->flags().boolVar(yes.get(), "yes", "y", false, "skip confirmation");
    del->run = [&app, yes](cli::Command&, const cli::Args& a) {
        return runAPIKeyDelete(app, {a[0], *yes});
    };
    group->add(std::move(del));
    completeNames(app, *group, Named::APIKey);
    needsLogin(app, *group);

    // Not under needsLogin: this is how a login by API key starts.
    auto use = std::make_unique<cli::Command>("use <key>", "Use an API key for authentication");
    use->argsRule = cli::exactArgs(1);
    use->run = [&app](cli::Command&, const cli::Args& a) { return runAPIKeyUse(app, a[0]); };
    group->add(std::move(use));
    return group;
}

}  // namespace

std::unique_ptr<cli::Command> newLoginCmd(App& app) {
    return newLoginCommand(app, /*offerMenu=*/true, kLoginLong);
}

// The same builder serves top-level `logout` and `auth logout`.
std::unique_ptr<cli::Command> newLogoutCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("logout", "Logout from your account");
    cmd->run = [&app](cli::Command&, const cli::Args&) { return runLogout(app); };
    return cmd;
}

// `auth login`, `logout` and `token` stay outside needsLogin: the first two handle the logged-out
// case themselves and token reports "Not authenticated".
std::unique_ptr<cli::Command> newAuthCmd(App& app) {
    auto group = std::make_unique<cli::Command>("auth", "Manage authentication");
    group->longHelp = kAuthLong;
    group->add(newLoginCommand(app, /*offerMenu=*/false, kAuthLoginLong));
    group->add(newLogoutCmd(app));

    auto whoami = std::make_unique<cli::Command>("whoami", "Show current user information");
    whoami->run = [&app](cli::Command&, const cli::Args&) { return runWhoami(app); };
    // Applied to whoami alone, before it joins the group.
    needsLogin(app, *whoami);
    group->add(std::move(whoami));

    auto token =
        std::make_unique<cli::Command>("token", "Print current access token (for debugging)");
    token->run = [&app](cli::Command&, const cli::Args&) { return runToken(app); };
    group->add(std::move(token));

    group->add(newAPIKeyCmd(app));
    return group;
}

}  // namespace vesk::cmd
