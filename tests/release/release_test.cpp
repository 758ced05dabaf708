// Releases as scripts/release makes them, end to end: an older release updates itself to a newer
// one that the emulator serves over HTTPS, a tampered newer build is refused, the files of a
// release check against their digests and signatures, and the Debian package installs, works and
// removes cleanly. Both releases come from one build tree (RELEASE_BUILD_DIR) built with
// --quick from the compilations of the tests' own build: the first links the program, the second
// only recompiles its version and relinks. (That the release flags give the same bytes in any
// directory is checked by building twice by hand; it takes two full compilations.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bash_completion_probe.h"
#include "emulator_harness.h"
#include "harness.h"
#include "internal/util/build_platform.h"
#include "test_keys.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBuildName = std::string("vesk-") + kBuildOS + "-" + kBuildArch;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// The environment the build tools need: the real HOME keeps ccache's cache and settings.
std::string realHome() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/root";
}

RunResult sh(const std::string& script, const std::string& home = realHome()) {
    return run("/bin/sh", {"-c", script}, home);
}

class Release : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        releases_ = new TempDir();
        ASSERT_TRUE(writeTestCA(keys_->path())) << "openssl failed";
        ASSERT_TRUE(writeMinisignKeys(keys_->path(), "release")) << "minisign failed";
        emu_ = new Emulator({"--releases-dir", releases_->path(), "--tls-cert",
                             keys_->file("tls.crt"), "--tls-key", keys_->file("tls.key")});
        old_ = new TempDir();
        new_ = new TempDir();
        build("1.0.0", old_->path());
        build("1.1.0", new_->path());
    }
    static void TearDownTestSuite() {
        for (TempDir* d : {keys_, releases_, old_, new_})
            delete d;
        delete emu_;
    }

    static void build(const std::string& version, const std::string& dist) {
        RunOptions o;
        if (const char* jobs = std::getenv("VESK_JOBS")) o.env["VESK_JOBS"] = jobs;
        auto r =
            run(std::string(VESK_SOURCE_DIR) + "/scripts/release",
                {"--version", version, "--key", keys_->file("release.key"), "--pubkey",
                 keys_->file("release.pub"), "--release-url", emu_->baseURL() + "/vesk-releases",
                 "--build-dir", RELEASE_BUILD_DIR, "--dist", dist, "--quick"},
                realHome(), o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Puts `binary` (and the signature made for `signedFrom`) on the release location.
    static void publish(const std::string& binary, const std::string& signedFrom) {
        fs::copy_file(binary, releases_->file(kBuildName), fs::copy_options::overwrite_existing);
        fs::copy_file(signedFrom + ".minisig", releases_->file(kBuildName + ".minisig"),
                      fs::copy_options::overwrite_existing);
    }

    RunResult veskAt(const std::string& program, const std::vector<std::string>& args) const {
        RunOptions o;
        o.env["SSL_CERT_FILE"] = keys_->file("ca.crt");
        o.env["TMPDIR"] = tmp.path();
        return run(program, args, home.path(), o);
    }

    static std::string oldBuild() { return old_->file(kBuildName); }
    static std::string newBuild() { return new_->file(kBuildName); }

    static TempDir *keys_, *releases_, *old_, *new_;
    static Emulator* emu_;
    TempDir home, tmp, installDir, scratch;
};

TempDir* Release::keys_ = nullptr;
TempDir* Release::releases_ = nullptr;
TempDir* Release::old_ = nullptr;
TempDir* Release::new_ = nullptr;
Emulator* Release::emu_ = nullptr;

TEST_F(Release, OlderReleaseRefusesATamperedBuildAndInstallsTheGenuineOne) {
    const std::string installed = installDir.file("vesk");
    fs::copy_file(oldBuild(), installed);
    const std::string before = readFile(installed);

    // One byte changed in the middle of the newer build, under its genuine signature.
    std::string tampered = readFile(newBuild());
    tampered[tampered.size() / 2] ^= 0x01;
    writeFile(scratch.file("tampered"), tampered, 0644);
    publish(scratch.file("tampered"), newBuild());
    auto refused = veskAt(installed, {"update"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err, "Error: update could not be verified")) << refused.err;
    EXPECT_TRUE(readFile(installed) == before) << "the installed program was changed";

    publish(newBuild(), newBuild());
    auto updated = veskAt(installed, {"update"});
    ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_TRUE(contains(updated.out, "Current version: 1.0.0 (")) << updated.out;
    EXPECT_TRUE(updated.out.ends_with("Updated vesk: 1.0.0 -> 1.1.0\n")) << updated.out;
    EXPECT_TRUE(readFile(installed) == readFile(newBuild()));

    auto version = veskAt(installed, {"version"});
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(firstLine(version.out), "vesk version 1.1.0");
    // A release says when its commit was made, not when it was built.
    auto commitTime = sh("git -C '" VESK_SOURCE_DIR "' log -1 --format=%ct");
    ASSERT_EQ(commitTime.status, 0);
    std::time_t t = std::stoll(commitTime.out);
    char built[32];
    std::strftime(built, sizeof built, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    EXPECT_TRUE(contains(version.out, std::string("\n  built:      ") + built + "\n"))
        << version.out;
}

TEST_F(Release, FilesCheckAgainstDigestsAndSignatures) {
    const std::string dist = new_->path();
    EXPECT_EQ(sh("cd '" + dist + "' && sha256sum --quiet -c SHA256SUMS").status, 0);
    const std::string tarball = "vesk-1.1.0-" + std::string(kBuildOS) + "-" + kBuildArch;
    for (const std::string& f : {kBuildName, tarball + ".tar.gz", std::string("SHA256SUMS")}) {
        auto verified =
            sh("minisign -Vm '" + dist + "/" + f + "' -p '" + keys_->file("release.pub") + "'");
        EXPECT_EQ(verified.status, 0) << f << ": " << verified.err;
        // The trusted comment names the file and the version it was released as.
        EXPECT_TRUE(contains(verified.out, "\tfile:" + f + "\tversion:1.1.0")) << verified.out;
    }
    // Shipped without debug information, which lies beside it and is found by its debuglink.
    auto sections = sh("objdump -h '" + newBuild() + "'");
    EXPECT_FALSE(contains(sections.out, ".debug_info")) << sections.out;
    EXPECT_TRUE(contains(sections.out, ".gnu_debuglink")) << sections.out;
    EXPECT_TRUE(contains(sh("objdump -h '" + newBuild() + ".debug'").out, ".debug_info"));

    auto listing = sh("tar -tzf '" + dist + "/" + tarball + ".tar.gz'");
    for (const char* entry :
         {"vesk", "README.md", "completions/bash/vesk", "completions/zsh/_vesk",
          "completions/fish/vesk.fish", "man/man1/vesk.1", "man/man1/vesk-workspace-create.1"})
        EXPECT_TRUE(contains(listing.out, tarball + "/" + entry + "\n")) << entry;
}

// Installs the package on this machine and removes it again: only as root, and never over a
// vesk package that was there before.
TEST_F(Release, DebianPackageInstallsWorksAndRemovesCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (sh("command -v dpkg").status != 0) GTEST_SKIP() << "no dpkg here";
    if (sh("dpkg -s vesk").status == 0) GTEST_SKIP() << "a vesk package is installed already";
    auto deb = sh("ls '" + new_->path() + "'/vesk_*.deb");
    ASSERT_EQ(deb.status, 0);
    const std::string package = firstLine(deb.out);

    auto depends = sh("dpkg-deb -f '" + package + "' Depends");
    EXPECT_TRUE(depends.out.starts_with("libc6 (>= ")) << depends.out;
    EXPECT_FALSE(contains(depends.out, ",")) << depends.out;

    auto installed = sh("dpkg -i '" + package + "'");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    struct Purge {
        ~Purge() { sh("dpkg --purge vesk"); }
    } purge;
    auto files = sh("dpkg -L vesk");

    EXPECT_EQ(firstLine(sh("vesk version").out), "vesk version 1.1.0");
    auto man = sh("MANWIDTH=100 man vesk-workspace-create");
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_TRUE(contains(man.out, "vesk workspace create <name> [flags]")) << man.out;
    EXPECT_EQ(sh("man vesk").status, 0);

    // What bash-completion loads on the first Tab after "vesk workspace cre".
    auto completed = sh(bashCompletionProbe("vesk workspace cre"), home.path());
    EXPECT_EQ(completed.out, "create\n") << completed.err;

    auto purged = sh("dpkg --purge vesk");
    ASSERT_EQ(purged.status, 0) << purged.err;
    // Every file the package brought is gone again.
    std::istringstream listed(files.out);
    for (std::string path; std::getline(listed, path);)
        if (!path.empty() && !fs::is_directory(path)) {
            EXPECT_FALSE(fs::exists(path)) << path << " outlived the package";
        }
}

}  // namespace
}  // namespace vesk::test
