// Signing in and out, identity, token display and API keys, run as the real binary against the
// emulator. Prompts that need a terminal (the hidden password, the device sign-in's waiting)
// run under a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "emulator_harness.h"
#include "harness.h"
#include "internal/config/config.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// The one account the fixture's emulator knows, with password "secret" (see the emulator's
// `--user` argument); output and stored-email checks compare against it.
constexpr const char* kEmail = "a@example.com";
// The exact text the login command prints before reading a choice when no method flag is given;
// the cases in ChoosingTheMethod append any later prompts to it.
constexpr const char* kMenu =
    "How would you like to login?\n"
    "\n"
    "  1) GitHub (recommended)\n"
    "  2) Email & Password\n"
    "\n"
    "Choose [1-2]: ";

// Where the binary keeps its settings under a temporary home; tests read it to see what a command
// stored and write it to set up credentials directly.
std::string configFile(const TempDir& home) {
    return home.file(".config/vesk/config.yaml");
}

config::AuthConfig storedAuth(const TempDir& home) {
    // Loads through the program's own config loader, so the test sees the file as the binary
    // would; the callback passed to Load returns no value for any name it is asked about.
    auto cfg = config::Load(configFile(home), [](const std::string&) { return std::nullopt; });
    // EXPECT rather than ASSERT, because this helper returns a value: a load failure is recorded
    // and an empty AuthConfig comes back, so the caller's comparisons fail visibly instead of the
    // test stopping here.
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? cfg->Auth : config::AuthConfig{};
}

// The calls of one procedure in the emulator's journal.
std::vector<nlohmann::json> calls(const Emulator& emu, const std::string& method) {
    // Matches the full procedure path exactly and keeps the journal's order, so index 0 is the
    // earliest matching call.
    std::vector<nlohmann::json> out;
    for (const auto& e : emu.journal())
        if (e["procedure"] == "/auth.v1.AuthService/" + method) out.push_back(e);
    return out;
}

// The command's own message: the last line of standard error, after "Error: ".
std::string errorMessage(const RunResult& r) {
    std::string err = r.err;
    // The trailing newline is dropped first so that rfind finds the break before the last line;
    // for "warn\nError: x\n" the last line is "Error: x" and the result is "x".
    if (err.ends_with("\n")) err.pop_back();
    auto start = err.rfind('\n');
    std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    // 7 is the length of "Error: ". Without that prefix the whole standard error comes back behind
    // a marker, so an EXPECT_EQ on the message fails and prints everything the command wrote.
    return last.starts_with("Error: ") ? last.substr(7) : "(no error line) " + r.err;
}

// vesk on a pseudo-terminal: the output is read as it comes, keystrokes are typed.
class PtyVesk {
  public:
    PtyVesk(const std::vector<std::string>& args, const TempDir& home) {
        std::vector<std::string> argv = {veskBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        // A fixed, minimal environment: the child sees only this temporary home, a UTF-8 locale
        // for the check-mark and info symbols, and NO_COLOR so the output holds no colour escapes.
        std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                        "NO_COLOR=1"};
        // These char pointers point into `argv` and `env`, which stay alive until the constructor
        // returns; the child calls execve before then.
        std::vector<char*> cargv, cenv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // forkpty gives the child the slave side of a new pseudo-terminal as its standard input,
        // output and error, and gives the parent the master side in `master_`.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(cargv[0], cargv.data(), cenv.data());
            // If execve fails, _exit ends the forked copy at once, so it never returns into the
            // test framework's code and never runs the parent's destructors a second time.
            _exit(127);
        }
        // forkpty returns -1 on failure; pid_ then stays negative, and the destructor skips the
        // kill and reap.
        EXPECT_GT(pid_, 0);
    }
    ~PtyVesk() {
        // Kills and reaps any child that wait() did not already collect, so a failed assertion
        // leaves neither a running process nor a zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Reads until `text` has appeared; false after `timeout` or when the output ends.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Searches everything read so far, not only new output, so text that arrived before an
        // earlier wait also counts.
        while (output_.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // Whether the terminal echoes what is typed (the pseudo-terminal pair shares one setting).
    bool echoOn() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return (t.c_lflag & ECHO) != 0;
    }

    bool waitForEchoOff() {
        // Up to 500 checks 10 ms apart, about five seconds. The prompt can appear before the child
        // turns echo off, and keys typed while echo is still on would be echoed to the output.
        for (int i = 0; i < 500 && echoOn(); ++i)
            std::this_thread::sleep_for(10ms);
        return !echoOn();
    }

    void type(const std::string& keys) {
        // ASSERT inside a void helper ends only this function; the calling test still continues
        // and has to check HasFatalFailure itself if that matters.
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads the rest of the output and returns the exit status (128 + signal when killed).
    int wait(std::chrono::milliseconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Drains the output until it ends or the deadline passes, before blocking in waitpid, so a
        // child blocked writing into a full terminal buffer is not waited on forever.
        while (readSome(deadline)) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // Marks the child as reaped, so the destructor does not send SIGKILL to a process id that
        // may already be reused.
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // For example, a child ended by SIGINT (signal 2 on Linux) gives 130, the value the Ctrl+C
        // test expects.
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    // Everything written to the terminal so far, with its line ends as "\n".
    std::string output() const { return std::regex_replace(output_, std::regex("\r\n"), "\n"); }

  private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{master_, POLLIN, 0};
        // Remaining time is whole milliseconds. If the deadline has passed, or poll times out or
        // fails, the read is not attempted and the caller stops waiting.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        // One read of at most 4096 bytes per call; callers loop until their text appears or this
        // returns false.
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the child has closed its side
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // -1 means there is no child to kill or reap, either because the fork failed or because wait()
    // already collected it.
    pid_t pid_ = -1;
    // Master side of the pseudo-terminal; -1 means there is nothing to close.
    int master_ = -1;
    // Raw bytes as read, with "\r\n" line ends still in place; output() normalises them.
    std::string output_;
};

// Each test gets a fresh emulator with one user and a fresh temporary home. SetUp points that home
// at the emulator, so every command in a test talks to it.
class AuthCommands : public ::testing::Test {
  protected:
    void SetUp() override { pointAtEmulator(home); }

    // Takes the home as a parameter, so tests can also prepare extra homes that act as other
    // machines.
    void pointAtEmulator(const TempDir& h) {
        auto r = runVesk({"config", "set-endpoint", emu.baseURL()}, h.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs the binary with the fixture's home, optional standard input, and per-run environment
    // entries.
    RunResult vesk(const std::vector<std::string>& args, const std::string& stdinData = "",
                   std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions o;
        o.stdinData = stdinData;
        o.env = std::move(env);
        return runVesk(args, home.path(), o);
    }

    void login() {
        // Password login with both flags, so no prompt is shown and standard input is not read.
        auto r = vesk({"auth", "login", "--email", kEmail, "--password", "secret"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Creates an API key and returns its text, as `create` shows it once.
    std::string createKey(const std::string& name) {
        auto r = vesk({"auth", "api-key", "create", name});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        // The key is the only text on a line indented two spaces between blank lines. On no match,
        // the capture group is missing and the helper returns "", which callers check.
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("\n\n  (\\S+)\n\n"))) << r.out;
        return m.size() > 1 ? m[1].str() : "";
    }

    nlohmann::json listKeys() {
        auto r = vesk({"auth", "api-key", "list", "-o", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The third argument turns parse errors into a discarded value instead of an exception, so
        // malformed output fails the later checks rather than aborting the test.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Members are built in declaration order: the emulator starts before the home is made, and
    // both exist before SetUp runs.
    Emulator emu{{"--user", std::string(kEmail) + ":secret"}};
    TempDir home;
};

TEST_F(AuthCommands, PasswordLoginWithFlagsKeepsAnEarlierAPIKey) {
    // A key is stored before signing in, to show that each login below keeps it.
    ASSERT_EQ(vesk({"auth", "api-key", "use", "key-from-before"}).status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"auth", "login", "--email", kEmail, "--password", "secret"},
          std::vector<std::string>{"login", "-e", kEmail, "-p", "secret"}}) {
        // Both spellings, the `auth login` subcommand and the top-level `login` with short flags,
        // must behave the same.
        SCOPED_TRACE(args[0]);
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\u2713 Logged in as a@example.com\n");  // nothing asked
        EXPECT_EQ(r.err, "");
        auto a = storedAuth(home);
        // Two dots means three dot-separated parts in the stored access token.
        EXPECT_EQ(std::count(a.AccessToken.begin(), a.AccessToken.end(), '.'), 2) << a.AccessToken;
        EXPECT_FALSE(a.RefreshToken.empty());
        EXPECT_FALSE(a.UserID.empty());
        EXPECT_EQ(a.Email, kEmail);
        EXPECT_EQ(a.APIKey, "key-from-before");
    }
    // Signing in sends no credentials, not even the stored key.
    for (const auto& call : calls(emu, "Login")) {
        EXPECT_FALSE(call["headers"].contains("x-api-key")) << call.dump();
        EXPECT_FALSE(call["headers"].contains("authorization")) << call.dump();
    }
}

// Covers the menu's answers and the prompts that follow each one. Empty input and " 1 " (spaces
// trimmed) both pick GitHub, "3" and "12" are rejected, and "2" without a newline counts as EOF.
// The password prompt needs a terminal, so piped input fails there. `--github` wins even when
// email and password are also given.
TEST_F(AuthCommands, ChoosingTheMethod) {
    // The device sign-in fails at its first call, so choosing it costs no waiting.
    emu.addFault({{"procedure", "/auth.v1.AuthService/StartDeviceAuth"},
                  {"count", -1},
                  {"code", "unavailable"},
                  {"message", "no sign-in today"}});
    const std::string device =
        "failed to start GitHub authentication: unavailable: no sign-in today";
    const std::string noTerminal = "failed to read password: inappropriate ioctl for device";
    const std::string menu = kMenu;
    struct Case {
        std::vector<std::string> args;
        std::string stdinData;
        std::string out;
        std::string message;
    };
    // Each case gives the arguments, the standard input, the exact standard output, and the
    // message expected after "Error: ".
    for (const Case& c : std::vector<Case>{
             {{"login"}, "\n", menu, device},
             {{"login"}, " 1 \n", menu, device},
             {{"login"}, "3\n", menu, "invalid choice: 3"},
             {{"login"}, "12\n", menu, "invalid choice: 12"},
             {{"login"}, "", menu, "failed to read choice: EOF"},
             {{"login"}, "2", menu, "failed to read choice: EOF"},
             {{"login"}, "2\n", menu + "Email: ", "failed to read email: EOF"},
             {{"login"}, "2\n a@example.com \n", menu + "Email: Password: \n", noTerminal},
             {{"login", "--email", kEmail}, "", "Password: \n", noTerminal},
             {{"login", "--github"}, "", "", device},
             {{"auth", "login"}, "a@example.com\n", "Email: Password: \n", noTerminal},
             {{"auth", "login", "--github", "-e", kEmail, "-p", "secret"}, "", "", device},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " <<< " +
                     testing::PrintToString(c.stdinData));
        auto r = vesk(c.args, c.stdinData);
        // Every case fails with status 1.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(errorMessage(r), c.message);
    }
    // No case got as far as a password login, and nothing was stored.
    EXPECT_TRUE(calls(emu, "Login").empty());
    EXPECT_EQ(storedAuth(home).AccessToken, "");
}

TEST_F(AuthCommands, FailedLoginLeavesStoredCredentialsAlone) {
    login();
    // The file's bytes are taken before the failing logins, so the final check catches any rewrite
    // at all, not just a changed token.
    const std::string before = readFile(configFile(home));

    auto r = vesk({"login", "-e", kEmail, "-p", "wrong"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(errorMessage(r).starts_with("login failed: unauthenticated: ")) << r.err;

    // A reply without a session is refused rather than half stored.
    emu.addFault({{"procedure", "/auth.v1.AuthService/Login"},
                  {"status", 200},
                  {"body", ""},
                  {"contentType", "application/proto"}});
    r = vesk({"login", "-e", kEmail, "-p", "secret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorMessage(r), "login failed: the platform's reply carried no token");

    // Neither the wrong password nor the empty reply changed the stored file.
    EXPECT_EQ(readFile(configFile(home)), before);
}

TEST_F(AuthCommands, Whoami) {
    auto r = vesk({"auth", "whoami"});
    EXPECT_EQ(r.status, 1);
    // Without a stored session, whoami fails before sending any request.
    EXPECT_EQ(errorMessage(r), "not authenticated. Run 'vesk auth login' first");

    login();
    auto a = storedAuth(home);
    r = vesk({"auth", "whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID: " + a.UserID + "\nEmail: a@example.com\nRole: ROLE_USER\nActive: true\n");
    auto getMe = calls(emu, "GetMe");
    ASSERT_EQ(getMe.size(), 1u);
    // whoami sends the stored access token as a Bearer header.
    EXPECT_EQ(getMe[0]["headers"]["authorization"], "Bearer " + a.AccessToken);

    // Replies the emulator never sends: a role the contract does not list (shown as its number)
    // with a GitHub name, and no user at all.
    struct Case {
        std::string body;  // a GetMeResponse
        int status;
        std::string out, message;
    };
    for (const Case& c : std::vector<Case>{
             {std::string("\x0a\x08\x18\x07\x2a\x04octo", 10), 0,
              "ID: \nEmail: \nRole: 7\nGitHub: octo\nActive: false\n", ""},
             {"", 1, "", "failed to get user info: the platform's reply carried no user"},
         }) {
        emu.addFault({{"procedure", "/auth.v1.AuthService/GetMe"},
                      {"status", 200},
                      {"body", c.body},
                      {"contentType", "application/proto"}});
        r = vesk({"auth", "whoami"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Only failing cases have a message to compare; the first case succeeds with status 0 and
        // prints its fields.
        if (c.status != 0) {
            EXPECT_EQ(errorMessage(r), c.message);
        }
    }
}

// A standalone test, not the fixture, because it needs an emulator started with a token lifetime
// of 0. The token from login is then already expired, and whoami must fail without calling
// RefreshToken.
TEST(AuthCommandsExpiredToken, WhoamiDoesNotRefresh) {
    Emulator emu{{"--user", std::string(kEmail) + ":secret", "--token-lifetime", "0"}};
    TempDir home;
    ASSERT_EQ(runVesk({"config", "set-endpoint", emu.baseURL()}, home.path()).status, 0);
    ASSERT_EQ(runVesk({"login", "-e", kEmail, "-p", "secret"}, home.path()).status, 0);
    auto r = runVesk({"auth", "whoami"}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(errorMessage(r).starts_with("failed to get user info: unauthenticated: ")) << r.err;
    EXPECT_TRUE(calls(emu, "RefreshToken").empty());
}

// Token display rules, taken from the table. An API key is shown in preference to the access
// token. An access token of 20 characters shows as "[set]", while one of 21 shows its first ten
// and last ten. A key of 8 characters shows its first eight and last four ("12345678...5678"), and
// one of 7 shows "[set]".
TEST_F(AuthCommands, TokenShowsWhichCredentialIsStored) {
    struct Case {
        std::string accessToken, apiKey, out;
    };
    for (const Case& c : std::vector<Case>{
             {"", "", "Not authenticated\n"},
             {"abcdefghij0123456789", "", "Access Token: [set]\n"},
             {"abcdefghij0123456789X", "", "Access Token: abcdefghij...123456789X\n"},
             {"abcdefghij0123456789X", "vsk_0123456789abcdef", "API Key: vsk_0123...cdef\n"},
             {"", "12345678", "API Key: 12345678...5678\n"},
             {"abcdefghij0123456789X", "1234567", "API Key: [set]\n"},
         }) {
        SCOPED_TRACE(c.out);
        // Writes the credentials straight into the file, readable by the owner only, bypassing
        // login; the command only reads that file.
        writeFile(
            configFile(home),
            "auth:\n  accesstoken: \"" + c.accessToken + "\"\n  apikey: \"" + c.apiKey + "\"\n",
            0600);
        auto r = vesk({"auth", "token"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // No case sent any request to the platform.
    EXPECT_TRUE(emu.journal().empty());
}

TEST_F(AuthCommands, Logout) {
    // Runs the same sequence with `logout` and with `auth logout`. Each pass begins with nothing
    // stored, because the previous pass ended logged out.
    for (const char* cmd : {"logout", "auth"}) {
        std::vector<std::string> args = {cmd};
        if (args[0] == "auth") args.push_back("logout");
        SCOPED_TRACE(cmd);

        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\u2139 Not logged in\n");

        // Only an API key: nothing to end on the platform.
        ASSERT_EQ(vesk({"auth", "api-key", "use", "some-key"}).status, 0);
        // The journal is cleared so the emptiness check below covers only this logout.
        emu.clearJournal();
        r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\u2713 Logged out successfully\n");
        EXPECT_TRUE(emu.journal().empty()) << emu.journal().dump();
        EXPECT_EQ(storedAuth(home).APIKey, "");

        // A session: ended on the platform, then forgotten; the endpoints stay.
        login();
        const std::string token = storedAuth(home).AccessToken;
        emu.clearJournal();
        r = vesk(args);
        EXPECT_EQ(r.out, "\u2713 Logged out successfully\n");
        auto logouts = calls(emu, "Logout");
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0]["headers"]["authorization"], "Bearer " + token);
        auto a = storedAuth(home);
        // All session fields are cleared. The API key is already empty from the previous step.
        EXPECT_EQ(a.AccessToken + a.RefreshToken + a.UserID + a.Email, "");
        EXPECT_EQ(vesk({"config", "get", "api_endpoint"}).out, emu.baseURL() + "\n");
    }

    // The platform's answer does not matter: logging out works offline.
    login();
    // With the emulator stopped, the Logout call cannot succeed, yet the local session is still
    // removed and the command exits 0.
    emu.stop();
    auto r = vesk({"logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Logged out successfully\n");
    EXPECT_EQ(storedAuth(home).AccessToken, "");
}

TEST_F(AuthCommands, APIKeys) {
    login();
    auto r = vesk({"auth", "api-key", "list"});
    EXPECT_EQ(r.out, "\u2139 No API keys found\n");

    r = vesk({"auth", "api-key", "create", "ci"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n\n  (\\S+)\n\n"))) << r.out;
    // The key text exactly as printed, which is the only place it is ever shown.
    const std::string key = m[1];
    EXPECT_EQ(r.out,
              "\u2713 API key created: ci\n\n\u26a0 Save this key now - it won't be shown "
              "again!\n\n  " +
                  key +
                  "\n\nUse with: vesk auth api-key use <key>\nOr set: export "
                  "VESK_API_KEY=" +
                  key + "\n");
    EXPECT_EQ(storedAuth(home).APIKey, "") << "create does not store the key";

    auto list = listKeys();
    // With `-o json` the table comes back as an object with "Headers" and "Rows"; each row is an
    // array in header order.
    ASSERT_EQ(list["Headers"], nlohmann::json({"ID", "NAME", "PREFIX", "CREATED", "LAST USED"}));
    ASSERT_EQ(list["Rows"].size(), 1u) << list.dump();
    const auto& row = list["Rows"][0];
    EXPECT_EQ(row[1], "ci");
    const std::string prefix = row[2];
    ASSERT_TRUE(prefix.ends_with("...")) << prefix;
    // The listed prefix, without its trailing "...", must be the start of the real key.
    EXPECT_TRUE(key.starts_with(prefix.substr(0, prefix.size() - 3))) << prefix;
    EXPECT_TRUE(std::regex_match(row[3].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d)")));
    // The key has not yet been used for any call.
    EXPECT_EQ(row[4], "Never");

    // Using the key: calls carry it instead of the token, and it names its owner.
    r = vesk({"auth", "api-key", "use", key});
    EXPECT_EQ(r.out, "\u2713 Now using API key for authentication\n");
    EXPECT_EQ(storedAuth(home).APIKey, key);
    // Choosing a key does not remove the stored access token.
    EXPECT_NE(storedAuth(home).AccessToken, "");
    emu.clearJournal();
    r = vesk({"auth", "whoami"});
    EXPECT_NE(r.out.find("Email: a@example.com\n"), std::string::npos) << r.out << r.err;
    auto getMe = calls(emu, "GetMe");
    ASSERT_EQ(getMe.size(), 1u);
    EXPECT_EQ(getMe[0]["headers"]["x-api-key"], key);
    EXPECT_FALSE(getMe[0]["headers"].contains("authorization"));
    // After the whoami call made with the key, "LAST USED" shows a date and time instead of
    // "Never".
    EXPECT_TRUE(std::regex_match(listKeys()["Rows"][0][4].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));

    // Deleting: only the whole answer "y" (any case, blanks around) agrees.
    createKey("tmp");
    auto rows = listKeys()["Rows"];
    ASSERT_EQ(rows.size(), 2u);
    // The list order is not assumed, so the row is picked by name: column 1 holds the name and
    // column 0 the ID.
    const std::string id = rows[1][1] == "tmp" ? rows[1][0] : rows[0][0];
    const std::string prompt = "Are you sure you want to delete API key " + id + "? [y/N] ";
    // "yes", an empty input, "y please" and "n" all cancel, and exit status 0 with no delete call
    // sent.
    for (const char* answer : {"yes\n", "", "y please\n", "n\n"}) {
        SCOPED_TRACE(answer);
        r = vesk({"auth", "api-key", "delete", id}, answer);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, prompt + "\u2139 Cancelled\n");
    }
    EXPECT_TRUE(calls(emu, "DeleteAPIKey").empty());
    // A single "y", in either case and with blanks around it, confirms the delete.
    r = vesk({"auth", "api-key", "delete", id}, " Y \n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, prompt + "\u2713 API key deleted\n");
    EXPECT_EQ(listKeys()["Rows"].size(), 1u);

    // `--yes` skips the prompt, so nothing is printed on standard output. The key is already gone,
    // so the platform reports not_found.
    r = vesk({"auth", "api-key", "delete", "--yes", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorMessage(r), "failed to delete API key: not_found: API key not found");
}

TEST_F(AuthCommands, APIKeyFromTheEnvironment) {
    login();
    const std::string key = createKey("env");
    ASSERT_FALSE(key.empty());

    // A second machine with nothing stored.
    TempDir other;
    pointAtEmulator(other);
    RunOptions withKey;
    withKey.env["VESK_API_KEY"] = key;
    emu.clearJournal();
    // The key from the environment authenticates a home that holds no credentials at all.
    auto r = runVesk({"auth", "whoami"}, other.path(), withKey);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Email: a@example.com\n"), std::string::npos) << r.out;
    auto getMe = calls(emu, "GetMe");
    ASSERT_EQ(getMe.size(), 1u);
    EXPECT_EQ(getMe[0]["headers"]["x-api-key"], key);

    r = runVesk({"auth", "token"}, other.path(), withKey);
    // The environment key is shown like a stored one: its first eight and last four characters.
    EXPECT_EQ(r.out, "API Key: " + key.substr(0, 8) + "..." + key.substr(key.size() - 4) + "\n");

    // A command that saves the file while the variable is set still never writes it there.
    r = runVesk({"login", "-e", kEmail, "-p", "secret"}, other.path(), withKey);
    EXPECT_EQ(r.status, 0) << r.err;
    // After a login that saves the file, neither the raw file text nor the loaded config contains
    // the environment key.
    EXPECT_EQ(readFile(configFile(other)).find(key), std::string::npos);
    EXPECT_EQ(storedAuth(other).APIKey, "");
}

TEST_F(AuthCommands, DeviceSignInOnATerminal) {
    // Three sign-ins wait side by side, so the five-second poll interval is paid once.
    struct Case {
        std::vector<std::string> args;
        std::string menuAnswer;  // typed at the menu, when there is one
        std::string email;       // who approves; empty: denied
        std::string outcome;
    };
    // An approved existing user, a new user reached through the menu's default answer, and a
    // denied request.
    std::vector<Case> cases = {
        {{"login", "--github"}, "", kEmail, "\u2713 Logged in as a@example.com\n"},
        {{"login"},
         "\n",
         "new@example.com",
         "\u2713 Welcome! Account created and logged in as new@example.com\n"},
        {{"auth", "login", "--github"}, "", "", "Error: authentication was denied\n"},
    };
    // Held through unique_ptr so that growing the vector never copies a PtyVesk. A copy's
    // destructor would kill the child and close the shared terminal descriptor.
    std::vector<std::unique_ptr<TempDir>> homes;
    std::vector<std::unique_ptr<PtyVesk>> runs;
    for (const Case& c : cases) {
        homes.push_back(std::make_unique<TempDir>());
        pointAtEmulator(*homes.back());
        runs.push_back(std::make_unique<PtyVesk>(c.args, *homes.back()));
        // The answer is typed only after the menu prompt appears.
        if (!c.menuAnswer.empty()) {
            ASSERT_TRUE(runs.back()->waitFor("Choose [1-2]: ")) << runs.back()->output();
            runs.back()->type(c.menuAnswer);
        }
    }
    // Every run is allowed to reach its waiting message before any is decided. The code is taken
    // from each run's own output, and an empty email means the request is denied.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PtyVesk& p = *runs[i];
        ASSERT_TRUE(p.waitFor("Waiting for authentication...")) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find("\u2139 To authenticate, open this URL in your browser:\n\n  " +
                           emu.baseURL() + "/device\n\n\u2139 And enter this code:\n\n  "),
                  std::string::npos)
            << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("And enter this code:\n\n  (\\S+)\n")));
        emu.decideDevice(m[1], cases[i].email, cases[i].email.empty());
    }
    // Only after every run has been decided is each one waited on: exit 0 when approved and 1 when
    // denied. A denied run leaves the stored email empty.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(cases[i].args));
        const bool approved = !cases[i].email.empty();
        EXPECT_EQ(runs[i]->wait(), approved ? 0 : 1);
        EXPECT_TRUE(runs[i]->output().ends_with(cases[i].outcome)) << runs[i]->output();
        EXPECT_EQ(storedAuth(*homes[i]).Email, cases[i].email);
    }
    // The newly created account's stored session works for a later command.
    auto r = runVesk({"auth", "whoami"}, homes[1]->path());
    EXPECT_NE(r.out.find("Email: new@example.com\n"), std::string::npos) << r.out << r.err;
}

TEST_F(AuthCommands, HiddenPasswordOnATerminal) {
    {
        PtyVesk p({"auth", "login", "--email", kEmail}, home);
        ASSERT_TRUE(p.waitFor("Password: ")) << p.output();
        ASSERT_TRUE(p.waitForEchoOff());
        // Typed only after echo is off, so the exact-output check below shows that the password
        // never appears.
        p.type("secret\n");
        EXPECT_EQ(p.wait(), 0) << p.output();
        EXPECT_EQ(p.output(), "Password: \n\u2713 Logged in as a@example.com\n");
        // The check reads the terminal setting shared with the child, so it shows that the child
        // turned echo back on before it exited.
        EXPECT_TRUE(p.echoOn());
        EXPECT_EQ(storedAuth(home).Email, kEmail);
    }
    ASSERT_EQ(vesk({"logout"}).status, 0);
    {
        // Ctrl+C at the hidden prompt ends the program but gives the echo back.
        PtyVesk p({"login"}, home);
        ASSERT_TRUE(p.waitFor("Choose [1-2]: "));
        p.type("2\n");
        ASSERT_TRUE(p.waitFor("Email: "));
        p.type("a@example.com\n");
        ASSERT_TRUE(p.waitFor("Password: "));
        ASSERT_TRUE(p.waitForEchoOff());
        // With the terminal's default signal handling, \x03 makes the terminal send SIGINT to the
        // child partway through the password.
        p.type("sec\x03");
        EXPECT_EQ(p.wait(), 128 + SIGINT) << p.output();
        EXPECT_TRUE(p.echoOn());
        EXPECT_EQ(storedAuth(home).AccessToken, "");
    }
}

}  // namespace
}  // namespace vesk::test
