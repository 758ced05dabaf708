/*
 * Each harness gets a throwaway HOME under the temp directory and an emulator platform on a local
 * HTTP server, then drives vesk commands in-process against them. The constructor points the
 * configuration at that server and, unless told not to, signs in and selects a new project, then
 * clears the hooks' journal. run builds an App over string streams whose environment answers only
 * HOME, executes a command tree, and turns a failed result into status 1 plus an "Error:" line.
 * expectAll checks tables of cases through run, and saved reads back the file the commands wrote.
 */
#include "tests/unit/command_harness.h"

#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "emulator/auth_service.h"
#include "emulator/connect_endpoint.h"
#include "emulator/project_service.h"
#include "internal/cli/command.h"
#include "internal/cmd/app.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace fs = std::filesystem;

namespace {

// "\r<frame> <message>" repeated (none when it stopped at once), then "\r\033[K": what a
// spinner leaves in a captured stream.
std::string withoutSpinners(const std::string& text) {
    // One match runs from a carriage return to the erase-line sequence without crossing a newline,
    // so all frames of one spinner go at once: "\rA x\rB x\r\x1b[Kdone" becomes "done".
    static const std::regex kSpinner("\r[^\n]*\x1b\\[K");
    return std::regex_replace(text, kSpinner, "");
}

std::string lastLine(std::string text) {
    // One trailing newline is dropped first, so "a\nError: x\n" gives "Error: x" rather than an
    // empty string; text without a newline comes back whole.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Only used as the SCOPED_TRACE label, so a failing row reads like the typed command, e.g. "vesk
// project list".
std::string commandLine(const std::vector<std::string>& args) {
    std::string line = "vesk";
    for (const auto& a : args)
        line += " " + a;
    return line;
}

}  // namespace

CommandHarness::CommandHarness(bool signIn) {
    // The process id plus a per-process counter keep directories apart between harnesses in one
    // binary and between binaries running at once; remove_all clears a leftover with the same
    // name.
    static std::atomic<int> serial{0};
    home_ = fs::temp_directory_path() /
            ("vesk-commands-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(home_);
    fs::create_directories(home_ / "data");

    server_ = std::make_unique<emulator::HttpServer>(emulator::HttpServerOptions{});
    hooks_.mount(*server_);
    EXPECT_TRUE(server_->listen());
    emulator::Settings s;
    s.fastPasswordHash = true;
    s.publicBaseURL = server_->baseURL();
    s.dataDir = (home_ / "data").string();
    platform_ = emulator::registerPlatform(router_, *server_, s, {{kEmail, kPassword}});
    EXPECT_TRUE(platform_);
    // The catch-all route is added after registerPlatform and passes the hooks, so requests the
    // commands send reach the connect handler through hooks_.
    server_->route("/", emulator::connectHandler(router_, *platform_, &hooks_));
    EXPECT_TRUE(server_->start());
    auto user = emulator::findUserByEmail(platform_->store(), kEmail);
    // If the user is not found, userID_ stays empty and addProject passes that empty ID on.
    if (user && *user) userID_ = (**user).id;

    // The endpoint is saved into home_'s config before any login, so every later command talks to
    // this server instead of the build's base URL.
    EXPECT_EQ(run({"config", "set-endpoint", server_->baseURL()}).status, 0);
    if (!signIn) return;
    auto login = run({"auth", "login", "--email", kEmail, "--password", kPassword});
    EXPECT_EQ(login.status, 0) << login.err;
    projectID_ = addProject("main");
    EXPECT_EQ(run({"project", "select", projectID_}).status, 0);
    // Setup requests are cleared so a test's journal holds only what its own commands sent.
    hooks_.clearJournal();
}

CommandHarness::~CommandHarness() {
    // The server is stopped before home_ goes, because its data directory lives inside home_.
    server_->stop();
    fs::remove_all(home_);
}

std::string CommandHarness::addProject(const std::string& name) {
    auto id = emulator::createProject(platform_->store(), platform_->settings(), userID_, name);
    EXPECT_TRUE(id) << id.error().message();
    // A failed creation is already a test failure; the empty ID lets the test continue.
    return id ? *id : "";
}

CommandOutcome CommandHarness::run(const std::vector<std::string>& args, const std::string& input,
                                   Tree tree) {
    std::ostringstream out, err;
    std::istringstream in(input);
    const std::string home = home_.string();
    // Only HOME is answered, so no VESK_ variable from the real environment can change a run.
    App app(out, err, in, [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        return std::nullopt;
    });
    app.stdoutFd = -1;  // not a terminal: no colour
    app.stderrFd = -1;  // nor progress lines
    auto root = tree == Tree::Whole ? newRootCmd(app) : newRootCmdFor(app, args);
    auto result = cli::execute(*root, args, {out, err});
    CommandOutcome outcome;
    // The message is appended after anything the command wrote, so it is the last line of err; any
    // error gives status 1, otherwise status stays 0.
    if (!result) {
        err << "Error: " << result.error().message() << "\n";
        outcome.status = 1;
    }
    // Only standard output is stripped of spinners; err is kept as written.
    outcome.out = withoutSpinners(out.str());
    outcome.err = err.str();
    return outcome;
}

void CommandHarness::expectAll(const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        auto got = run(c.args, c.input);
        // An empty expected err means the run must succeed; any expected error text means status
        // 1.
        EXPECT_EQ(got.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(lastLine(got.err), c.err);
    }
}

config::Config CommandHarness::saved() const {
    const std::string home = home_.string();
    // An empty path means the default location under home_, read with the same HOME-only
    // environment; a load failure is reported and defaults are returned.
    auto cfg = config::Load("", [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        return std::nullopt;
    });
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : config::Config{};
}

}  // namespace vesk::cmd
