// The config commands against a real home directory: what they print, what reaches the file,
// and that a save interrupted at any moment never leaves a broken file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "harness.h"

namespace vesk::test {
namespace {

std::string configFile(const TempDir& home) {
    return home.file(".config/vesk/config.yaml");
}

// With no file, the defaults are shown and `authenticated` is false.
TEST(ConfigCommands, ShowWithoutFile) {
    TempDir home;
    auto r = runVesk({"config", "show"}, home.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "api_endpoint: https://api.corlane.cloud\n"
              "active_project: \"\"\n"
              "output_format: table\n"
              "authenticated: false\n");
    // Looking does not create anything.
    EXPECT_EQ(fileMode(configFile(home)), -1);

    // The format in effect shows, even though the output stays YAML.
    r = runVesk({"config", "show", "-o", "json"}, home.path());
    EXPECT_NE(r.out.find("output_format: json\n"), std::string::npos);
}

// The first `set` creates the directory with mode 0700 and the file with mode 0600.
TEST(ConfigCommands, SetGetAndFilePermissions) {
    TempDir home;
    auto r = runVesk({"config", "set", "output_format", "yaml"}, home.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Configuration updated: output_format = yaml\n");
    EXPECT_EQ(fileMode(home.file(".config/vesk")), 0700);
    EXPECT_EQ(fileMode(configFile(home)), 0600);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Keys that were never set print an empty line; `email` and `user_id` can be read even though
    // `set` rejects `email`.
    std::vector<Case> gets = {
        {{"config", "get", "output_format"}, "yaml\n"},
        {{"config", "get", "api_endpoint"}, "https://api.corlane.cloud\n"},
        {{"config", "get", "active_project"}, "\n"},
        {{"config", "get", "email"}, "\n"},
        {{"config", "get", "user_id"}, "\n"},
    };
    for (const auto& c : gets) {
        auto g = runVesk(c.args, home.path());
        EXPECT_EQ(g.status, 0);
        EXPECT_EQ(g.out, c.out) << c.args[2];
    }

    // The value is stored without any check that such a project exists.
    runVesk({"config", "set", "active_project", "does-not-exist"}, home.path());
    EXPECT_EQ(runVesk({"config", "get", "active_project"}, home.path()).out, "does-not-exist\n");
}

// Values and keys are case-sensitive, `email` cannot be set, and unknown keys fail on `get` too.
// After all of these, the file must still match the snapshot byte for byte.
TEST(ConfigCommands, RejectedValuesLeaveTheFileAlone) {
    TempDir home;
    runVesk({"config", "set", "output_format", "json"}, home.path());
    const std::string before = readFile(configFile(home));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"config", "set", "output_format", "JSON"},
         "invalid output format: JSON (must be table, json, or yaml)"},
        {{"config", "set", "email", "a@b.c"}, "unknown config key: email"},
        {{"config", "set", "API_ENDPOINT", "x"}, "unknown config key: API_ENDPOINT"},
        {{"config", "get", "apikey"}, "unknown config key: apikey"},
    };
    for (const auto& c : cases) {
        auto r = runVesk(c.args, home.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("Error: " + c.message + "\n")) << r.err;
    }
    EXPECT_EQ(readFile(configFile(home)), before);
}

TEST(ConfigCommands, SetEndpointMovesEveryService) {
    TempDir home;
    auto r = runVesk({"config", "set-endpoint", "http://127.0.0.1:8080"}, home.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 All endpoints set to: http://127.0.0.1:8080\n");
    const std::string file = readFile(configFile(home));
    std::size_t count = 0;
    // The `find` restarts one character past each match; the count of ten fixes how many entries
    // in the file hold the new URL.
    for (std::size_t pos = 0; (pos = file.find("http://127.0.0.1:8080", pos)) != std::string::npos;
         ++pos)
        ++count;
    EXPECT_EQ(count, 10u) << file;

    // set api_endpoint changes only the base URL.
    runVesk({"config", "set", "api_endpoint", "https://staging.example"}, home.path());
    const std::string after = readFile(configFile(home));
    EXPECT_NE(after.find("api_endpoint: https://staging.example\n"), std::string::npos);
    // The workspace endpoint sits indented under a nested block and keeps the address that
    // `set-endpoint` gave it.
    EXPECT_NE(after.find("    workspace: http://127.0.0.1:8080\n"), std::string::npos);
}

TEST(ConfigCommands, PerRunOutputIsNotSaved) {
    TempDir home;
    runVesk({"-o", "json", "config", "set", "active_project", "p1"}, home.path());
    EXPECT_NE(readFile(configFile(home)).find("output_format: table\n"), std::string::npos);
}

TEST(ConfigCommands, PathIgnoresConfigFlag) {
    TempDir home;
    TempDir other;
    writeFile(other.file("alt.yaml"), "active_project: from-alt\n", 0600);
    // `config path` always reports the default location, while `get` reads the file named by
    // `--config`.
    auto r = runVesk({"--config", other.file("alt.yaml"), "config", "path"}, home.path());
    EXPECT_EQ(r.out, configFile(home) + "\n");
    r = runVesk({"--config", other.file("alt.yaml"), "config", "get", "active_project"},
                home.path());
    EXPECT_EQ(r.out, "from-alt\n");
    // Without HOME the default text stands in for the path.
    RunOptions noHome;
    // A `nullopt` value removes HOME from the child's environment.
    noHome.env = {{"HOME", std::nullopt}};
    r = runVesk({"config", "path"}, home.path(), noHome);
    EXPECT_EQ(r.out, "~/.config/vesk/config.yaml\n");
}

// VESK_API_ENDPOINT takes effect because its key is in the file; the other two are ignored because
// the file does not contain theirs. An empty value does not override the file.
TEST(ConfigCommands, EnvironmentOverridesOnlyKeysInTheFile) {
    TempDir home;
    writeFile(configFile(home), "api_endpoint: https://file.example\n", 0600);
    RunOptions opts;
    opts.env = {{"VESK_API_ENDPOINT", "https://env.example"},
                {"VESK_ACTIVE_PROJECT", "ignored"},
                {"VESK_OUTPUT_FORMAT", "yaml"}};
    EXPECT_EQ(runVesk({"config", "get", "api_endpoint"}, home.path(), opts).out,
              "https://env.example\n");
    EXPECT_EQ(runVesk({"config", "get", "active_project"}, home.path(), opts).out, "\n");
    EXPECT_EQ(runVesk({"config", "get", "output_format"}, home.path(), opts).out, "table\n");
    opts.env = {{"VESK_API_ENDPOINT", ""}};
    EXPECT_EQ(runVesk({"config", "get", "api_endpoint"}, home.path(), opts).out,
              "https://file.example\n");
}

// Kills vesk at random moments while it saves; the file must always be the old or the new
// one, never a truncated mix.
TEST(ConfigCommands, SaveSurvivesKill) {
    TempDir home;
    ASSERT_EQ(runVesk({"config", "set-endpoint", "http://old.example"}, home.path()).status, 0);
    const std::string oldFile = readFile(configFile(home));
    // A fixed seed makes the kill delays repeat on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    const std::string bin = veskBinary();
    for (int i = 0; i < 60; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child is run directly rather than through the harness so that the parent holds its
        // pid to kill. It sets HOME, silences stdout and stderr, and calls `_exit(127)` if `exec`
        // fails, so test code never runs in the child.
        if (pid == 0) {
            setenv("HOME", home.path().c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(bin.c_str(), bin.c_str(), "config", "set-endpoint",
                  (i % 2 ? "http://old.example" : "http://new.example"), nullptr);
            _exit(127);
        }
        usleep(static_cast<useconds_t>(delayUs(rng)));
        // SIGKILL cannot be caught, so vesk gets no chance to finish or clean up its save.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string now = readFile(configFile(home));
        std::string expectedNew = oldFile;
        // "old.example" and "new.example" are both 11 characters long, so each replacement keeps
        // the layout and yields exactly the file a finished new save would write.
        for (std::size_t pos; (pos = expectedNew.find("old.example")) != std::string::npos;)
            expectedNew.replace(pos, 11, "new.example");
        // ASSERT stops the test at the first bad iteration and prints the broken file.
        ASSERT_TRUE(now == oldFile || now == expectedNew) << "iteration " << i << ":\n" << now;
        EXPECT_EQ(fileMode(configFile(home)), 0600);
    }
    // After all the kills, the file must still load and parse.
    auto show = runVesk({"config", "show"}, home.path());
    EXPECT_EQ(show.status, 0) << show.err;
}

}  // namespace
}  // namespace vesk::test
