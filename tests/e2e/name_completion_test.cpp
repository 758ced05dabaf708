// Tab completes the names of existing resources, in the real bash, zsh and fish, against the
// emulator: names of the active project's resources (or of the project --project names),
// buckets then the keys under the typed prefix, and nothing at all, quietly and promptly, when
// the platform cannot be asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "compute_fixture.h"
#include "shell_completion.h"

namespace vesk::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// What every completion request that finds nothing to offer prints: the directive alone, and
// the line the scripts discard.
constexpr const char* kNothingOut = ":4\n";
constexpr const char* kNothingErr =
    "Completion ended with directive: ShellCompDirectiveNoFileComp\n";

// The completion scripts in place, and shells that find this build's vesk first on PATH and
// run in a directory with a file in it (which must never be offered for a name).
class ShellsOnPlatform {
  public:
    explicit ShellsOnPlatform(const std::string& home) {
        writeFile(scratch_.file("work/notes.txt"), "");
        RunOptions opts;
        const char* path = std::getenv("PATH");
        opts.env["PATH"] = std::filesystem::path(veskBinary()).parent_path().string() + ":" +
                           (path ? path : "/usr/bin:/bin");
        opts.env["TERM"] = "xterm";
        opts.cwd = scratch_.file("work/");
        shells_ = std::make_unique<Shells>(home, opts, scratch_.path());
        bash = shells_->saveScript("vesk.bash", runVesk({"completion", "bash"}, home).out);
        fish = shells_->saveScript("vesk.fish", runVesk({"completion", "fish"}, home).out);
        zshLoad =
            "autoload -U compinit && compinit -u -d " + shellQuote(scratch_.file("zcompdump")) +
            "\nsource " +
            shellQuote(shells_->saveScript("vesk.zsh", runVesk({"completion", "zsh"}, home).out));
    }
    const Shells& operator*() const { return *shells_; }
    const Shells* operator->() const { return shells_.get(); }

    std::string bash, fish, zshLoad;

  private:
    TempDir scratch_;
    std::unique_ptr<Shells> shells_;
};

// The signed-in user of the compute fixture, with the active project "lab" holding the
// workspaces "dev" (running) and "demo" (stopped), a project "side" holding "elsewhere", and a
// bucket "photos" holding "a.txt" and "docs/readme.md".
class NameCompletionE2E : public ComputeFixture {
  protected:
    void SetUp() override {
        ComputeFixture::SetUp();
        if (HasFatalFailure()) return;
        makeWorkspace("dev");
        makeWorkspace("demo");
        ASSERT_EQ(vesk({"workspace", "stop", "demo"}).status, 0);
        const std::string side = createProject("side").id();
        setActiveProject(side);
        ASSERT_EQ(vesk({"workspace", "create", "elsewhere"}).status, 0);
        setActiveProject(project.id());
        ASSERT_EQ(vesk({"storage", "bucket", "create", "photos"}).status, 0);
        TempDir files;
        writeFile(files.file("a.txt"), "twelve bytes");
        ASSERT_EQ(vesk({"storage", "upload", files.file("a.txt"), "photos/a.txt"}).status, 0);
        ASSERT_EQ(vesk({"storage", "upload", files.file("a.txt"), "photos/docs/readme.md"}).status,
                  0);
        shells = std::make_unique<ShellsOnPlatform>(home.path());
        emu->clearJournal();
    }

    std::unique_ptr<ShellsOnPlatform> shells;
};

TEST_F(NameCompletionE2E, BashOffersNamesThenKeys) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"vesk workspace get ", {"demo", "dev"}},
        {"vesk ws ssh dem", {"demo"}},
        {"vesk workspace get --project side ", {"elsewhere"}},
        {"vesk workspace get --project=side ", {"elsewhere"}},
        {"vesk storage download ", {"photos/"}},
        {"vesk storage download photos/", {"photos/a.txt", "photos/docs/"}},
        {"vesk storage rm photos/docs/", {"photos/docs/readme.md"}},
    };
    for (bool helpers : {false, true}) {
        if (helpers && !bashHelpersInstalled()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line + (helpers ? " (with bash-completion)" : " (plain bash)"));
            EXPECT_THAT(
                sorted((*shells)->bashReply(shells->bash, "__vesk_complete", c.line, helpers)),
                ElementsAreArray(c.want));
        }
    }

    // On the command line: a bucket's "/" and a folder's are not followed by a space.
    const std::pair<std::string, std::string> typed[] = {
        {"vesk workspace get dem", "vesk workspace get demo "},
        {"vesk storage download ph", "vesk storage download photos/"},
        {"vesk storage download photos/d", "vesk storage download photos/docs/"},
        {"vesk storage rm photos/docs/r", "vesk storage rm photos/docs/readme.md "},
    };
    for (const auto& [text, line] : typed) {
        SCOPED_TRACE(text);
        EXPECT_EQ((*shells)->bashTypeTab(shells->bash, text).line, line);
    }
}

TEST_F(NameCompletionE2E, ZshOffersNamesWithTheirStatus) {
    const std::pair<std::string, std::string> typed[] = {
        {"vesk workspace get dem", "vesk workspace get demo "},
        {"vesk workspace get --project side e", "vesk workspace get --project side elsewhere "},
        {"vesk storage download ph", "vesk storage download photos/"},
        {"vesk storage rm photos/docs/r", "vesk storage rm photos/docs/readme.md "},
    };
    for (const auto& [text, line] : typed) {
        SCOPED_TRACE(text);
        EXPECT_EQ((*shells)->zshTypeTab(shells->zshLoad, text).line, line);
    }
    // Two candidates: the menu shows the status beside each.
    auto menu = (*shells)->zshTypeTab(shells->zshLoad, "vesk ws ssh de");
    EXPECT_EQ(menu.line, "vesk ws ssh de");
    EXPECT_THAT(menu.screen, HasSubstr("demo  -- stopped"));
    EXPECT_THAT(menu.screen, HasSubstr("dev   -- running"));
}

TEST_F(NameCompletionE2E, FishOffersNamesWithDescriptions) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"vesk workspace get ", {"demo\tstopped", "dev\trunning"}},
        {"vesk workspace get --project side ", {"elsewhere\trunning"}},
        {"vesk workspace get --project ", {"default\tDefault project", "lab", "side"}},
        {"vesk storage bucket get ", {"photos\tprivate"}},
        // A lone bucket gets a near twin so that fish adds no space after its "/".
        {"vesk storage download ph", {"photos/\tprivate", "photos/."}},
        {"vesk storage ls photos/", {"photos/a.txt\t12 B", "photos/docs/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_THAT(sorted((*shells)->fishComplete(shells->fish, c.line)),
                    ElementsAreArray(sorted(c.want)));
    }
}

// Whatever keeps the platform from answering, Tab offers nothing (not even files), prints
// nothing, and returns: the shells' own time limits and the helper's outer one would fail a
// completion that hung.
TEST_F(NameCompletionE2E, WithoutAnAnswerNothingIsOffered) {
    const config::AuthConfig signedIn = loadConfig().Auth;
    struct Mode {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Mode> modes = {
        {"not signed in", [this] { signOut(); }},
        {"credentials the platform refuses",
         [this] {
             config::Config cfg = loadConfig();
             ASSERT_TRUE(cfg.SetAuth("not-a-token", "", cfg.Auth.UserID, cfg.Auth.Email));
         }},
        {"a platform that never answers",
         [this, &signedIn] {
             config::Config cfg = loadConfig();
             ASSERT_TRUE(cfg.SetAuth(signedIn.AccessToken, signedIn.RefreshToken, signedIn.UserID,
                                     signedIn.Email));
             emu->addFault({{"procedure", "/workspace.v1.WorkspaceService/ListWorkspaces"},
                            {"delayMs", 60000},
                            {"count", -1}});
         }},
        {"the platform down", [this] { emu->stop(); }},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        mode.apply();
        if (HasFatalFailure()) return;
        const std::string configBefore = readFile(configFile());

        auto direct = vesk({"__complete", "workspace", "get", ""});
        EXPECT_EQ(direct.status, 0);
        EXPECT_EQ(direct.out, kNothingOut);
        EXPECT_EQ(direct.err, kNothingErr);

        EXPECT_EQ((*shells)->bashTypeTab(shells->bash, "vesk workspace get no").line,
                  "vesk workspace get no");
        EXPECT_EQ((*shells)->zshTypeTab(shells->zshLoad, "vesk workspace get no").line,
                  "vesk workspace get no");
        EXPECT_THAT((*shells)->fishComplete(shells->fish, "vesk workspace get no"),
                    ElementsAreArray(std::vector<std::string>{}));
        EXPECT_EQ(readFile(configFile()), configBefore);
    }
}

// Access tokens that are always within a minute of their expiry: every run refreshes first.
class NameCompletionRefresh : public PlatformFixture {
  protected:
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--token-lifetime", "30"};
    }
};

// A completion refreshes an expiring token as any call does, and keeps the new tokens.
TEST_F(NameCompletionRefresh, KeepsTheRefreshedTokens) {
    const config::AuthConfig before = loadConfig().Auth;
    auto r = vesk({"__completeNoDesc", "project", "select", ""});
    EXPECT_EQ(r.out, "default\n:4\n");
    const config::AuthConfig after = loadConfig().Auth;
    EXPECT_NE(after.AccessToken, before.AccessToken);
    EXPECT_NE(after.RefreshToken, before.RefreshToken);
    EXPECT_EQ(calls("/auth.v1.AuthService/RefreshToken").size(), 1u);
    auto listed = calls("/project.v1.ProjectService/ListProjects");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].headers["authorization"], "Bearer " + after.AccessToken);
}

}  // namespace
}  // namespace vesk::test
