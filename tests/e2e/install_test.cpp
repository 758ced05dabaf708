// `cmake --install` of this build tree into a staging root: the program, its manual pages and
// its completion scripts land where man and each shell look for them, and work from there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bash_completion_probe.h"
#include "harness.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dest_ = new TempDir();
        RunOptions o;
        o.env["DESTDIR"] = dest_->path();
        auto r =
            run("/bin/sh", {"-c", "cmake --install \"$0\" --prefix /usr/local", VESK_BUILD_DIR},
                dest_->path(), o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        delete dest_;
        dest_ = nullptr;
    }

    // The staged counterpart of an installed path such as "/usr/local/bin/vesk".
    static std::string staged(const std::string& path) { return dest_->path() + path; }

    // A shell command run with the staged programs and data first in line.
    RunResult shell(const std::string& script) const {
        RunOptions o;
        o.env["PATH"] = staged("/usr/local/bin") + ":" + std::getenv("PATH");
        o.env["XDG_DATA_DIRS"] = staged("/usr/local/share") + ":/usr/share";
        return run("/bin/sh", {"-c", script}, home.path(), o);
    }

    static TempDir* dest_;
    TempDir home;
};

TempDir* Install::dest_ = nullptr;

TEST_F(Install, ProgramAndManualPages) {
    auto version = shell("vesk version");
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("vesk version ")) << version.out;
    for (const char* page : {"vesk.1", "vesk-workspace-create.1", "vesk-storage-bucket-get.1"})
        EXPECT_TRUE(fs::exists(staged("/usr/local/share/man/man1/") + page)) << page;
}

TEST_F(Install, BashCompletesFromTheInstalledScript) {
    // bash-completion loads a command's script on its first Tab from XDG_DATA_DIRS.
    auto r = shell(bashCompletionProbe("vesk workspace cre"));
    EXPECT_EQ(r.out, "create\n") << r.err;
}

TEST_F(Install, FishCompletesFromItsVendorDirectory) {
    auto r = shell("exec fish -c 'complete -C \"vesk workspace cre\"'");
    EXPECT_TRUE(r.out.starts_with("create\t")) << r.out << r.err;
}

TEST_F(Install, ZshFunctionLiesOnZshsOwnSearchPath) {
    const std::string dir = "/usr/local/share/zsh/site-functions";
    EXPECT_TRUE(fs::exists(staged(dir + "/_vesk")));
    auto fpath = run("/bin/sh", {"-c", "exec zsh -fc 'print -l $fpath'"}, home.path());
    EXPECT_TRUE(contains(fpath.out, dir + "\n")) << fpath.out;
    EXPECT_TRUE(readFile(staged(dir + "/_vesk")).starts_with("#compdef vesk\n"));
}

}  // namespace
}  // namespace vesk::test
