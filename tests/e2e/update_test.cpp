// `vesk update` against the emulator's release location over HTTPS, with builds signed by the
// real minisign tool. The program under test is vesk-update-test, the same program with its
// release location, key and version taken from the environment; each test installs its own
// copy, since a successful update replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../unwritable.h"
#include "buildinfo.h"
#include "emulator_harness.h"
#include "harness.h"
#include "internal/util/build_platform.h"
#include "test_keys.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBuildName = std::string("vesk-") + kBuildOS + "-" + kBuildArch;

std::string updateTestBinary() {
    if (const char* b = std::getenv("VESK_UPDATE_TEST_BIN"); b && *b) return b;
    return VESK_UPDATE_TEST_BIN;
}

bool shell(const std::string& script) {
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Identifies a file's contents without reading the program's tens of megabytes: a file that is
// replaced or written to changes at least one of these.
struct Fingerprint {
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const Fingerprint& o) const {
        return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Fingerprint fingerprint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size, st.st_mtim};
}

// Whether the file holds exactly `content` (a published build: a few bytes).
bool holds(const std::string& path, const std::string& content) {
    std::error_code ec;
    return fs::file_size(path, ec) == content.size() && readFile(path) == content;
}

// How a published build is signed. MinisignComment: with the trusted key, but with the comment
// minisign writes on its own, which names no version.
enum class Signed { Prehashed, Legacy, OtherKey, MinisignComment, Not };

// What the program under test is told through its environment, beyond the defaults.
struct Env {
    std::string version = "1.0.0";
    std::optional<std::string> releaseURL;  // default: the emulator's /vesk-releases
    std::optional<std::string> publicKey;   // default: the trusted key
    std::string path;                       // prepended to PATH
    bool trustCA = true;

    Env& withVersion(std::string v) {
        version = std::move(v);
        return *this;
    }
    Env& withReleaseURL(std::string u) {
        releaseURL = std::move(u);
        return *this;
    }
    Env& withPublicKey(std::string k) {
        publicKey = std::move(k);
        return *this;
    }
    Env& withPath(std::string p) {
        path = std::move(p);
        return *this;
    }
    Env& untrustedCA() {
        trustCA = false;
        return *this;
    }
};

class Update : public ::testing::Test {
  protected:
    // A CA with a certificate for 127.0.0.1, and two minisign key pairs: the trusted one and
    // another.
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        ASSERT_TRUE(writeTestCA(keys_->path())) << "openssl failed";
        ASSERT_TRUE(writeMinisignKeys(keys_->path(), "trusted") &&
                    writeMinisignKeys(keys_->path(), "other"))
            << "minisign failed";
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    void SetUp() override {
        // The test talks to the emulator's hooks over the same HTTPS.
        ::setenv("SSL_CERT_FILE", keys_->file("ca.crt").c_str(), 1);
        emu = std::make_unique<Emulator>(
            std::vector<std::string>{"--releases-dir", releases.path(), "--tls-cert",
                                     keys_->file("tls.crt"), "--tls-key", keys_->file("tls.key")});
        fs::copy_file(updateTestBinary(), installed());
        ::chmod(installed().c_str(), 0755);
    }
    void TearDown() override {
        emu.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::string installed() const { return installDir.file("vesk"); }
    std::string ranMarker() const { return scratch.file("ran"); }

    // A build that prints `versionLine` for `version`, and notes that it ran.
    std::string buildScript(const std::string& versionLine, int exitCode = 0) const {
        return "#!/bin/sh\necho ran >> '" + ranMarker() + "'\necho '" + versionLine + "'\nexit " +
               std::to_string(exitCode) + "\n";
    }

    // Publishes a build signed as releases are: the trusted comment names the release file and
    // the version (`signedFile`, `signedVersion`).
    void publish(const std::string& content, Signed how = Signed::Prehashed,
                 const std::string& signedVersion = "9.9.9",
                 const std::string& signedFile = kBuildName) const {
        const std::string file = releases.file(kBuildName);
        writeFile(file, content, 0644);
        if (how == Signed::Not) return;
        const std::string keyFile =
            keys_->file(how == Signed::OtherKey ? "other.key" : "trusted.key");
        const std::string comment =
            how == Signed::MinisignComment
                ? ""
                : " -t \"$(printf 'timestamp:%s\\tfile:%s\\tversion:%s' \"$(date +%s)\" '" +
                      signedFile + "' '" + signedVersion + "')\"";
        ASSERT_TRUE(shell("minisign -S " + std::string(how == Signed::Legacy ? "-l " : "") +
                          "-s '" + keyFile + "' -m '" + file + "'" + comment));
    }

    static std::string trustedKey() { return minisignPublicKey(keys_->file("trusted.pub")); }

    RunResult update(const std::vector<std::string>& flags = {}, const Env& e = Env(),
                     const std::string& program = "") const {
        RunOptions o;
        o.env["VESK_UPDATE_TEST_VERSION"] = e.version;
        o.env["VESK_UPDATE_TEST_RELEASE_URL"] =
            e.releaseURL.value_or(emu->baseURL() + "/vesk-releases");
        o.env["VESK_UPDATE_TEST_PUBKEY"] = e.publicKey.value_or(trustedKey());
        o.env["TMPDIR"] = tmp.path();
        if (e.trustCA) o.env["SSL_CERT_FILE"] = keys_->file("ca.crt");
        if (!e.path.empty())
            o.env["PATH"] = e.path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/bin");
        std::vector<std::string> args = {"update"};
        args.insert(args.end(), flags.begin(), flags.end());
        return run(program.empty() ? installed() : program, args, home.path(), o);
    }

    // Temporary files of the update that outlived it, in either place they are made.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto* dir : {&installDir, &tmp})
            for (const auto& entry : fs::directory_iterator(dir->path()))
                if (entry.path().filename().string().starts_with("vesk-update-"))
                    found.push_back(entry.path().string());
        return found;
    }

    bool buildRan() const { return fs::exists(ranMarker()); }

    std::string headerLines(const std::string& version, const std::string& binary) const {
        return "\u2139 Current version: " + version + " (" + buildinfo::kCommit +
               ")\n"
               "\u2139 Platform: " +
               std::string(kBuildOS) + "/" + kBuildArch + "\n\u2139 Binary: " + binary + "\n\n";
    }

    static TempDir* keys_;
    TempDir home, releases, installDir, tmp, scratch;
    std::unique_ptr<Emulator> emu;
};

TempDir* Update::keys_ = nullptr;

TEST_F(Update, InstallsTheSignedNewerBuild) {
    const std::string build = buildScript("vesk version 9.9.9");
    publish(build);
    auto r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(headerLines("1.0.0", installed()))) << r.out;
    EXPECT_TRUE(contains(r.out, "Downloading latest version...")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\u2713 Updated vesk: 1.0.0 -> 9.9.9\n")) << r.out;
    EXPECT_EQ(readFile(installed()), build);
    EXPECT_EQ(fileMode(installed()), 0755);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Update, ThroughASymbolicLinkTheLinkedFileIsReplaced) {
    const std::string build = buildScript("vesk version 9.9.9");
    publish(build, Signed::Legacy);
    TempDir linkDir;
    const std::string link = linkDir.file("vesk");
    fs::create_symlink(installed(), link);
    auto r = update({}, Env(), link);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\u2139 Binary: " + installed() + "\n")) << r.out;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), installed());
    EXPECT_EQ(readFile(installed()), build);
}

TEST_F(Update, InstallsUnlessTheVersionsAgree) {
    struct Case {
        const char* name;
        std::string current;
        std::string versionLine;  // what the published build prints first
        std::string signedVersion;
        std::vector<std::string> flags;
        bool installs;
        std::string last;  // the last line printed
    };
    const Case cases[] = {
        {"same version",
         "9.9.9",
         "vesk version 9.9.9",
         "9.9.9",
         {},
         false,
         "\u2713 Already at latest version (9.9.9)"},
        {"same version, forced",
         "9.9.9",
         "vesk version 9.9.9",
         "9.9.9",
         {"--force"},
         true,
         "\u2713 Updated vesk: 9.9.9 -> 9.9.9"},
        {"same version, -f",
         "9.9.9",
         "vesk version 9.9.9",
         "9.9.9",
         {"-f"},
         true,
         "\u2713 Updated vesk: 9.9.9 -> 9.9.9"},
        {"dev build",
         "dev",
         "vesk version dev",
         "dev",
         {},
         true,
         "\u2713 Updated vesk: dev -> dev"},
        {"a development build takes an older release",
         "dev",
         "vesk version 1.5.0",
         "1.5.0",
         {},
         true,
         "\u2713 Updated vesk: dev -> 1.5.0"},
        // An older build only when forced (refusals: FailuresLeaveTheInstalledProgramAlone).
        {"older build, forced",
         "2.0.0",
         "vesk version 1.5.0",
         "1.5.0",
         {"--force"},
         true,
         "\u2713 Updated vesk: 2.0.0 -> 1.5.0"},
        // Fewer than three words: the whole trimmed line is the version.
        {"bare version line",
         "9.9.9",
         "  9.9.9  ",
         "9.9.9",
         {},
         false,
         "\u2713 Already at latest version (9.9.9)"},
        // Versions that cannot be ordered are installed whenever they differ.
        {"case differs", "v1", "vesk version V1", "V1", {}, true, "\u2713 Updated vesk: v1 -> V1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(updateTestBinary(), installed(), fs::copy_options::overwrite_existing);
        const auto before = fingerprint(installed());
        const std::string build = buildScript(c.versionLine);
        publish(build, Signed::Prehashed, c.signedVersion);
        auto r = update(c.flags, Env().withVersion(c.current));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.last + "\n")) << r.out;
        EXPECT_EQ(holds(installed(), build), c.installs);
        if (!c.installs) {
            EXPECT_TRUE(fingerprint(installed()) == before);
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Update, FailuresLeaveTheInstalledProgramAlone) {
    const std::string good = buildScript("vesk version 9.9.9");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Env env;
        std::string error;  // the start of the message after "Error: "
        bool buildRuns = false;
    };
    const std::string releasesURL = emu->baseURL() + "/vesk-releases";
    const std::string buildPath = "/vesk-releases/" + kBuildName;
    const Case cases[] = {
        {"nothing published", [] {}, Env(), "download failed: HTTP 404"},
        {"server error",
         [&] {
             publish(good);
             emu->addFault({{"procedure", buildPath}, {"status", 503}, {"body", "busy"}});
         },
         Env(), "download failed: HTTP 503"},
        {"body cut short",
         [&] {
             publish(good);
             emu->addFault({{"procedure", buildPath}, {"truncate", true}});
         },
         Env(), "failed to write update: "},
        {"too many redirects", [&] { publish(good); },
         Env().withReleaseURL(emu->baseURL() + "/__emulator/redirect/11/vesk-releases"),
         "failed to download update: "},
        {"certificate not trusted", [&] { publish(good); }, Env().untrustedCA(),
         "failed to download update: "},
        {"file changed after signing",
         [&] {
             publish(good);
             writeFile(releases.file(kBuildName), good + "echo extra\n", 0644);
         },
         Env(), "update could not be verified: signature does not match the file"},
        {"signed by another key",
         [&] { publish(good, Signed::OtherKey); },
         {},
         "update could not be verified: signed with key "},
        {"no signature",
         [&] { publish(good, Signed::Not); },
         {},
         "update could not be verified: signature download failed: HTTP 404"},
        {"signature is not one",
         [&] {
             publish(good, Signed::Not);
             writeFile(releases.file(kBuildName + ".minisig"), "<html>not found</html>\n");
         },
         Env(), "update could not be verified: malformed signature"},
        {"signature names no version", [&] { publish(good, Signed::MinisignComment); }, Env(),
         "update could not be verified: the signature does not name the release file and its "
         "version"},
        // A validly signed build of another platform, served in place of this one.
        {"signature for another file",
         [&] { publish(good, Signed::Prehashed, "9.9.9", "vesk-other-arch"); }, Env(),
         "update could not be verified: the signature is for vesk-other-arch, not " + kBuildName},
        {"signed version is not the build's", [&] { publish(good, Signed::Prehashed, "9.9.10"); },
         Env(),
         "update could not be verified: the signature is for version 9.9.10, but the download "
         "reports 9.9.9",
         true},
        // A validly signed older release (rollback) needs --force.
        {"older build", [&] { publish(good); }, Env().withVersion("10.0.0"),
         "refusing to replace version 10.0.0 with the older 9.9.9 (use --force to install it "
         "anyway)",
         true},
        {"no trusted key", [&] { publish(good); }, Env().withPublicKey(""),
         "cannot verify updates: this build has no release signing key"},
        {"build fails",
         [&] { publish(buildScript("vesk version 9.9.9", 3)); },
         {},
         "downloaded binary is not valid: binary check failed: exit status 3",
         true},
        {"build is not a program",
         [&] {
             publish(
                 "\x7f"
                 "ELF not really");
         },
         Env(), "downloaded binary is not valid: binary check failed: fork/exec "},
    };
    const auto before = fingerprint(installed());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ranMarker());
        fs::remove(releases.file(kBuildName));
        fs::remove(releases.file(kBuildName + ".minisig"));
        emu->clearFaults();
        c.prepare();
        auto r = update({}, c.env);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, "\nError: " + c.error)) << r.err;
        EXPECT_EQ(buildRan(), c.buildRuns);
        EXPECT_TRUE(fingerprint(installed()) == before);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(contains(r.out, "Updated vesk")) << r.out;
    }
}

TEST_F(Update, FollowsRedirectsToTheBuildAndItsSignature) {
    const std::string build = buildScript("vesk version 9.9.9");
    publish(build);
    auto r =
        update({}, Env().withReleaseURL(emu->baseURL() + "/__emulator/redirect/10/vesk-releases"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(installed()), build);
}

// The shipped program has no way to be pointed elsewhere: without a key built in it refuses
// before it downloads anything.
TEST_F(Update, ShippedProgramWithoutAKeyRefuses) {
    if (*buildinfo::kReleasePublicKey) GTEST_SKIP() << "this build has a release key";
    const std::string shipped = installDir.file("shipped");
    fs::copy_file(veskBinary(), shipped);
    publish(buildScript("vesk version 9.9.9"));
    RunOptions o;
    o.env["VESK_UPDATE_TEST_RELEASE_URL"] = emu->baseURL() + "/vesk-releases";
    o.env["VESK_UPDATE_TEST_PUBKEY"] = trustedKey();
    o.env["SSL_CERT_FILE"] = keys_->file("ca.crt");
    auto r = run(shipped, {"update"}, home.path(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.ends_with("Error: cannot verify updates: this build has no release signing key\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\u2139 Binary: " + shipped + "\n")) << r.out;
    EXPECT_FALSE(buildRan());
}

// When neither the directory nor the file may be changed, the temporary file goes to the
// temporary directory and `sudo mv` is the last resort. The directory and the file are made
// immutable (root ignores permission bits); a stand-in `sudo` records what it was asked.
TEST_F(Update, UnwritableInstallFallsBackToSudo) {
    TempDir stubDir;
    const std::string calls = scratch.file("sudo-calls"), seen = scratch.file("sudo-saw");
    auto stubSudo = [&](const std::string& exitCode) {
        writeFile(stubDir.file("sudo"),
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + calls + "'\ncat \"$2\" > '" + seen +
                      "'\nexit " + exitCode + "\n",
                  0755);
    };
    const std::string build = buildScript("vesk version 9.9.9");
    publish(build);
    const auto before = fingerprint(installed());
    Unwritable frozen({installDir.path(), installed()});
    if (!frozen.ok()) GTEST_SKIP() << "cannot make the install directory unwritable here";

    for (const std::string exitCode : {"0", "1"}) {
        SCOPED_TRACE("sudo exits with " + exitCode);
        stubSudo(exitCode);
        auto r = update({}, Env().withPath(stubDir.path()));
        EXPECT_TRUE(contains(r.out, "\u2139 Elevated permissions required...\n")) << r.out;
        const std::string args = readFile(calls);
        EXPECT_TRUE(args.starts_with("mv\n" + tmp.path() + "/vesk-update-")) << args;
        EXPECT_TRUE(args.ends_with("\n" + installed() + "\n")) << args;
        // sudo was handed the verified download, already executable.
        EXPECT_EQ(readFile(seen), build);
        if (exitCode == "0") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.ends_with("\u2713 Updated vesk: 1.0.0 -> 9.9.9\n")) << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with(
                "Error: failed to install update (try running with sudo): exit status 1\n"))
                << r.err;
        }
        EXPECT_TRUE(fingerprint(installed()) == before);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vesk::test
