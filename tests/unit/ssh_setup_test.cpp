// `ssh setup` editing ~/.ssh/config, the ProxyCommand quoting, and the WebSocket URL rule.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/cmd/session_dial.h"
#include "internal/cmd/ssh.h"
#include "internal/cmd/sshproxy.h"
#include "internal/cmd/terminal.h"
#include "tests/e2e/canned_http_server.h"

namespace vesk::cmd {
namespace {

// Each test points the App's environment lookup at a fresh temporary directory as HOME and runs
// setupSSHConfig against the ~/.ssh/config found there. The tests compare the resulting file with
// getSSHConfigBlock, the text between the two marker lines. They also check the printed summary,
// file modes, how an existing block is treated with and without force, writes through a symlink,
// and which errors come out of failed steps. The last three tests pin quoteForProxyCommand's
// escaping, webSocketURL's http-to-ws rewrite, and the message dialEndpoint gives when the server
// hangs up before answering.
constexpr const char* kStart = "# --- Corlane SSH Configuration ---";
constexpr const char* kEnd = "# --- End Corlane SSH Configuration ---";

class SSHSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable char array
        // and not a string literal.
        char tmpl[] = "/tmp/ssh-setup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // With no colour profile, the printed messages can be compared byte for byte with plain
        // strings in out_.
        app_.printer = std::make_unique<output::Printer>("table", false, output::ColorProfile::None,
                                                         out_, err_);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::string configPath() const { return home_ + "/.ssh/config"; }
    void writeConfig(const std::string& text) {
        std::filesystem::create_directories(home_ + "/.ssh");
        // The ofstream temporary is flushed and closed at the end of this statement, before the
        // code under test opens the file. Binary mode keeps line feeds exactly as given.
        std::ofstream(configPath(), std::ios::binary) << text;
    }
    // The ifstream opens through a symlink, so in the linked-file test this returns the text of
    // the link's target.
    std::string readConfig() const {
        std::ifstream in(configPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sorted names make the comparison independent of directory order. The tests use this to prove
    // that no temporary file was left beside the config.
    static std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Only the nine permission bits are kept, so file-type bits never affect the comparison. A
    // failed stat gives -1, which matches no expected mode.
    static int mode(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return -1;
        return static_cast<int>(st.st_mode & 0777);
    }

    std::string home_;
    std::ostringstream out_, err_;
    std::istringstream in_;
    // The lambda reads home_ at call time, not at construction. app_ is built before SetUp runs,
    // and it still sees the directory SetUp assigns. Every name other than HOME is reported as
    // unset.
    App app_{out_, err_, in_, [this](const std::string& name) -> std::optional<std::string> {
                 if (name == "HOME") return home_;
                 return std::nullopt;
             }};
};

// With no ~/.ssh at all, the directory is created 0700 and the file 0600, and the file holds the
// block and nothing else.
TEST_F(SSHSetupTest, NewDirectoryAndFileHoldOnlyTheBlock) {
    ASSERT_TRUE(setupSSHConfig(app_, false));
    EXPECT_EQ(mode(home_ + "/.ssh"), 0700);
    EXPECT_EQ(mode(configPath()), 0600);
    EXPECT_EQ(readConfig(), getSSHConfigBlock());
    EXPECT_EQ(out_.str(), "✓ SSH configuration added to " + configPath() +
                              "\n\nYou can now connect with:\n"
                              "VMs: ssh <username>@<vm-name>.corlane\n"
                              "Workspaces: ssh <workspace-name>.workspace.corlane\n"
                              "Containers: ssh <container-name>.container.corlane\n\n"
                              "VS Code: Use 'Attach VS Code' button in Corlane extension\n");
}

TEST_F(SSHSetupTest, BlockNamesTheRunningProgramByAbsolutePath) {
    std::string block = getSSHConfigBlock();
    // canonical resolves the /proc/self/exe link, so the expected path is the test binary's real
    // absolute path, the same one the block must name.
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_NE(block.find("    ProxyCommand " + self + " workspace proxy %h\n"), std::string::npos);
    EXPECT_NE(block.find("    ProxyCommand " + self + " container proxy %h\n"), std::string::npos);
    EXPECT_NE(block.find("    ProxyCommand " + self + " proxy %h %p\n"), std::string::npos);
    EXPECT_TRUE(block.starts_with(std::string(kStart) + "\n# Added by: vesk ssh setup\n"));
    EXPECT_TRUE(block.ends_with("    ServerAliveCountMax 3\n" + std::string(kEnd) + "\n"));
    // The two specific patterns come before the catch-all, and VMs have no User line.
    auto workspace = block.find("Host *.workspace.corlane\n");
    auto container = block.find("Host *.container.corlane\n");
    auto any = block.find("Host *.corlane\n");
    EXPECT_LT(workspace, container);
    EXPECT_LT(container, any);
    // The search starts at the catch-all, so a User line in the two earlier sections does not
    // count.
    EXPECT_EQ(block.find("User", any), std::string::npos);
}

TEST_F(SSHSetupTest, EditsOfAnExistingFile) {
    const std::string block = getSSHConfigBlock();
    const std::string oldBlock = std::string(kStart) + "\nold lines\n" + kEnd + "\n";
    struct Case {
        const char* name;
        std::string before;
        bool force;
        std::string after;  // "" : unchanged
    };
    // A last line without a line feed gets one before the block is appended. An existing block
    // without force is left byte for byte, which the empty after field means.
    const std::vector<Case> cases = {
        {"last line without a line feed", "Host a\n    User x", false,
         "Host a\n    User x\n" + block},
        {"other hosts are kept", "Host a\n", false, "Host a\n" + block},
        {"a block without --force stays", "Host a\n" + oldBlock, false, ""},
        {"--force moves the block to the end", "Host a\n" + oldBlock + "Host b\n", true,
         "Host a\nHost b\n" + block},
        {"--force on a block at the very end without a line feed",
         "Host a\n" + oldBlock.substr(0, oldBlock.size() - 1), true, "Host a\n" + block},
        {"--force without an end marker appends a second block",
         std::string("Host a\n") + kStart + "\nHost b\n", true,
         std::string("Host a\n") + kStart + "\nHost b\n" + block},
        // The end marker of something else stands before the start marker: only the text
        // from the start marker to the end marker after it is a block.
        {"--force with an end marker before the start marker",
         std::string(kEnd) + "\nHost a\n" + oldBlock + "Host b\n", true,
         std::string(kEnd) + "\nHost a\nHost b\n" + block},
        {"--force with only an end marker before the start marker",
         std::string(kEnd) + "\nHost a\n" + kStart + "\nHost b", true,
         std::string(kEnd) + "\nHost a\n" + kStart + "\nHost b\n" + block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, because the ofstream truncates. out_ is cleared so
        // the message check sees only this case's output.
        writeConfig(c.before);
        out_.str("");
        ASSERT_TRUE(setupSSHConfig(app_, c.force));
        EXPECT_EQ(readConfig(), c.after.empty() ? c.before : c.after);
        if (c.after.empty()) {
            EXPECT_EQ(out_.str(), "ℹ Corlane SSH configuration already exists in " + configPath() +
                                      "\nUse --force to overwrite\n");
        }
    }
}

TEST_F(SSHSetupTest, AnExistingFileKeepsItsPermissions) {
    writeConfig("Host a\n");
    ::chmod(configPath().c_str(), 0644);
    ASSERT_TRUE(setupSSHConfig(app_, false));
    EXPECT_EQ(mode(configPath()), 0644);
}

TEST_F(SSHSetupTest, ALinkedFileGetsTheTextAndTheLinkStays) {
    // A relative link to a file elsewhere, as dotfile managers make them.
    std::filesystem::create_directories(home_ + "/dotfiles");
    std::ofstream(home_ + "/dotfiles/ssh_config") << "Host a\n";
    ::chmod((home_ + "/dotfiles/ssh_config").c_str(), 0640);
    std::filesystem::create_directories(home_ + "/.ssh");
    // A relative link is resolved against the .ssh directory, so ../dotfiles reaches the file
    // inside the temporary home.
    std::filesystem::create_symlink("../dotfiles/ssh_config", configPath());

    ASSERT_TRUE(setupSSHConfig(app_, false));
    EXPECT_TRUE(std::filesystem::is_symlink(configPath()));
    EXPECT_EQ(readConfig(), "Host a\n" + getSSHConfigBlock());
    // The target keeps its 0640 mode, and the listings of both directories show that the link was
    // not replaced by a regular file.
    EXPECT_EQ(mode(home_ + "/dotfiles/ssh_config"), 0640);
    // Nothing else was left in either directory.
    EXPECT_EQ(entries(home_ + "/dotfiles"), std::vector<std::string>{"ssh_config"});
    EXPECT_EQ(entries(home_ + "/.ssh"), std::vector<std::string>{"config"});
}

// A disk that fills up while the new text is written (a file size limit has the same effect)
// leaves the old configuration whole.
TEST_F(SSHSetupTest, AFailedWriteLeavesTheOldFile) {
    const std::string before = "Host a\n    User x\n";
    writeConfig(before);
    // The limit is saved so it can be put back. It is restored right after the call and before any
    // ASSERT, because a failing ASSERT returns and would otherwise leave the 64-byte limit on the
    // rest of the test run.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it
    // turns the oversized write into an error return instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The old 18-byte text fits under 64 bytes, but the two header lines of the block alone go
    // past it, so the write of the new text must fail.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = setupSSHConfig(app_, false);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(r);
    // Only the prefix is compared, because the tail is the system's error text.
    EXPECT_TRUE(r.error().message().starts_with("failed to write " + configPath() + ": write " +
                                                configPath() + ": "))
        << r.error().message();
    EXPECT_EQ(readConfig(), before);
    EXPECT_EQ(entries(home_ + "/.ssh"), std::vector<std::string>{"config"});
}

TEST_F(SSHSetupTest, FailuresNameWhatFailed) {
    // ~/.ssh is a file.
    std::ofstream(home_ + "/.ssh") << "x";
    auto r = setupSSHConfig(app_, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to create ~/.ssh: mkdir " + home_ + "/.ssh: not a directory");
    // The file is removed so the next step can put a directory where the config file belongs.
    std::filesystem::remove(home_ + "/.ssh");

    // The config is a directory.
    std::filesystem::create_directories(configPath());
    r = setupSSHConfig(app_, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to read " + configPath() + ": read " + configPath() + ": is a directory");

    // This lookup returns nothing for every name, so HOME is undefined.
    App homeless{out_, err_, in_, [](const std::string&) { return std::optional<std::string>(); }};
    r = setupSSHConfig(homeless, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to get home directory: $HOME is not defined");
}

TEST(ProxyCommandPath, QuotedOnlyWhenTheShellWouldMisreadIt) {
    struct Case {
        std::string path, written;
    };
    // A plain path stays bare. A space or a $ brings single quotes. A single quote closes the
    // quoting, is written as \', and reopens it. A % is doubled without quoting.
    for (const auto& c : std::vector<Case>{
             {"/usr/local/bin/vesk", "/usr/local/bin/vesk"},
             {"/home/ann/My Tools/vesk", "'/home/ann/My Tools/vesk'"},
             {"/opt/ann's/vesk", "'/opt/ann'\\''s/vesk'"},
             {"/opt/$HOME/vesk", "'/opt/$HOME/vesk'"},
             // ssh expands % tokens before the shell sees the command.
             {"/opt/100%/vesk", "/opt/100%%/vesk"},
         }) {
        EXPECT_EQ(quoteForProxyCommand(c.path), c.written) << c.path;
    }
    // sshConfigBlockFor takes the program path as an argument, so the quoting can be seen in a
    // block without renaming the test binary.
    EXPECT_NE(sshConfigBlockFor("/a b/vesk").find("    ProxyCommand '/a b/vesk' proxy %h %p\n"),
              std::string::npos);
}

TEST(WebSocketURL, BuiltFromTheServiceBaseURL) {
    config::Config cfg = config::Config::defaults();
    struct Case {
        std::string base, want;
    };
    // https becomes wss and http becomes ws. The target's path, with ID filled in, is appended
    // after any path the base URL already has.
    for (const auto& c : std::vector<Case>{
             {"https://api.example.com", "wss://api.example.com/ws/vms/ID/terminal"},
             {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/vms/ID/terminal"},
             {"https://example.com/api", "wss://example.com/api/ws/vms/ID/terminal"},
             // Every occurrence is replaced, not only the leading one.
             {"https://h/x?u=http://y", "wss://h/x?u=ws://y/ws/vms/ID/terminal"},
         }) {
        cfg.Services.VM = c.base;
        auto url = webSocketURL(cfg, "vm", TerminalTargetVM.PathFormat, "ID");
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(*url, c.want);
    }
    // Port 70000 is above 65535, so the built URL fails to parse. Only the message prefix is
    // fixed.
    cfg.Services.VM = "http://h:70000";
    auto bad = webSocketURL(cfg, "vm", TerminalTargetVM.PathFormat, "ID");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("invalid websocket URL: "))
        << bad.error().message();
}

// A platform that takes the connection and hangs up before any HTTP answer has sent no status:
// terminals and tunnels report the plain connection failure.
TEST(DialEndpoint, AHangUpBeforeAnyAnswerHasNoStatus) {
    test::CannedHttpServer server("");
    config::Config cfg = config::Config::defaults();
    // setAll points every service at the local server, so both path formats reach the same server,
    // which sends no answer.
    cfg.Services.setAll(server.url());
    for (const auto& format : {TerminalTargetVM.PathFormat, SSHProxyTargetVM.PathFormat}) {
        auto dialed = dialEndpoint(cfg, "vm", format, "ID");
        ASSERT_FALSE(dialed) << format;
        // Both the terminal and the SSH proxy path must report the same plain failure with no HTTP
        // status in it.
        EXPECT_EQ(dialed.error().message(), "failed to connect: EOF") << format;
    }
}

}  // namespace
}  // namespace vesk::cmd
