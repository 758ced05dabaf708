// The pieces of self-update that stand alone: reading a build's version and putting a file in
// place of another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../unwritable.h"
#include "internal/cmd/update.h"
#include "internal/output/printer.h"

namespace vesk::cmd {
namespace {

namespace fs = std::filesystem;

// Tests cover versionFromOutput and getBinaryVersion, which runs a candidate file with the
// argument "version" and reads its version from the output, and replaceBinary. getBinaryVersion is
// driven by small shell scripts that print, exit with a status or kill themselves. replaceBinary
// renames the source onto the target, or writes over the target when the target's directory
// refuses the rename. ScratchDir makes a private directory with mkdtemp under the system temp
// directory and removes it, with everything in it, when destroyed. writeFile and readFile are the
// byte-exact helpers the tests share.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vesk-update-unit-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& data, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << data;
    // The permissions are set after the ofstream temporary has been closed at the end of the
    // previous statement.
    fs::permissions(path, mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The third whitespace-separated word of the first line is the version. With fewer words, the
// first line is returned trimmed, so a leading empty line gives "".
TEST(VersionFromOutput, ThirdWordOfTheFirstLineElseThatLineTrimmed) {
    const std::pair<const char*, const char*> cases[] = {
        {"vesk version 1.4.2\n  commit: abc\n", "1.4.2"},
        {"vesk  version\t2.0.0-rc1 (linux)\n", "2.0.0-rc1"},
        {"1.4.2", "1.4.2"},
        {"  build 7  \nvesk version 9.9.9\n", "build 7"},
        {"\nvesk version 9.9.9\n", ""},
        {"", ""},
    };
    for (const auto& [output, want] : cases)
        EXPECT_EQ(versionFromOutput(output), want) << output;
}

TEST(GetBinaryVersion, RunsTheFileWithVersionAndReadsBothStreams) {
    ScratchDir dir;
    const fs::perms exec = fs::perms::owner_all;
    struct Case {
        const char* name;
        std::string content;
        std::string want;  // the version, or the error
        bool ok;
    };
    // The "argument" script prints "received 1 version". Its third word is "version", which proves
    // exactly one argument, "version", is passed. The "standard error" case shows that stderr is
    // read too. A non-zero exit fails even after a valid line. The ELF bytes get an explicit
    // length of 12.
    const Case cases[] = {
        {"argument", "#!/bin/sh\necho \"received $# $1\"\n", "version", true},
        {"standard error", "#!/bin/sh\necho vesk version 3.1.0 >&2\n", "3.1.0", true},
        {"failing", "#!/bin/sh\necho vesk version 3.1.0\nexit 3\n",
         "binary check failed: exit status 3", false},
        {"killed", "#!/bin/sh\nkill -9 $$\n", "binary check failed: signal: killed", false},
        {"not a program",
         std::string("\x7f"
                     "ELF garbage",
                     12),
         "binary check failed: fork/exec {}: exec format error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file, and {} in the expected text is replaced by its path.
        const std::string path = dir.file("build");
        writeFile(path, c.content, exec);
        auto v = getBinaryVersion(path);
        std::string want = c.want;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
        if (c.ok) {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(*v, want);
        } else {
            // If the call unexpectedly succeeds, the version it returned is printed.
            ASSERT_FALSE(v) << *v;
            EXPECT_EQ(v.error().message(), want);
        }
    }
}

class ReplaceBinary : public ::testing::Test {
  protected:
    // The environment lookup reports every name as unset.
    ReplaceBinary() : app(out, err, in, [](const std::string&) { return std::nullopt; }) {
        app.printer =
            std::make_unique<output::Printer>("table", false, output::ColorProfile::None, out, err);
    }
    std::ostringstream out, err;
    std::istringstream in;
    App app;
    // Two separate directories let one test rename within a single directory and another test
    // cross from an unwritable install directory to a separate download directory.
    ScratchDir installDir, downloadDir;
};

TEST_F(ReplaceBinary, RenamesTheSourceOntoTheTarget) {
    const std::string target = installDir.file("vesk"), source = installDir.file("vesk-update-1");
    writeFile(target, "old", fs::perms::owner_all);
    writeFile(source, "new", fs::perms::owner_all);
    ASSERT_TRUE(replaceBinary(app, target, source));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(out.str(), "");
}

TEST_F(ReplaceBinary, WritesOverTheTargetWhenItsDirectoryRefusesTheRename) {
    const std::string target = installDir.file("vesk"), source = downloadDir.file("vesk-update-1");
    // The old text is longer than the new one, so a copy that did not truncate would leave part of
    // the old build.
    writeFile(target, "the old build, longer than the new one", fs::perms::owner_all);
    writeFile(source, "new", fs::perms::owner_all);
    test::Unwritable frozen({installDir.path()});
    // The test is skipped when the install directory cannot be made unwritable, since then the
    // rename would simply succeed.
    if (!frozen.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
    auto r = replaceBinary(app, target, source);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(target), "new");
    // The caller removes the download; the copy leaves it where it was.
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(out.str(), "");
}

TEST_F(ReplaceBinary, UnreadableSourceStopsBeforeTheTargetIsTouched) {
    // The source is never written, so opening it fails and the target must still read "old".
    const std::string target = installDir.file("vesk"), source = downloadDir.file("gone");
    writeFile(target, "old", fs::perms::owner_all);
    auto r = replaceBinary(app, target, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to read update file: open " + source + ": no such file or directory");
    EXPECT_EQ(readFile(target), "old");
}

}  // namespace
}  // namespace vesk::cmd
