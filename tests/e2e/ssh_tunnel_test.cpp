// SSH through `vesk proxy`: the real ssh and scp clients, configured by `vesk ssh setup`,
// reaching the emulator's sshd over the WebSocket tunnel; and the tunnel's own edges.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Shaped like an ID, so `proxy` tunnels to it without looking its name up.
constexpr const char* kVM = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string loginName() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

class SSHTunnelTest : public RemoteFixture {
  protected:
    std::string tunnelPath() const { return std::string("/ws/vms/") + kVM + "/ssh-proxy"; }
};

TEST_F(SSHTunnelTest, SSHAndSCPThroughTheProxyCommandThatSetupWrites) {
    auto keygen =
        run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", home.file("id_ed25519")},
            home.path());
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    std::string publicKey = readFile(home.file("id_ed25519.pub"));
    publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    std::string dir = addResource("vm", kVM, "box", true, {publicKey});

    auto setup = vesk({"ssh", "setup"});
    ASSERT_EQ(setup.status, 0) << setup.err;

    // ssh reads ~/.ssh/config of the account, not of HOME: name the file.
    const std::vector<std::string> common = {"-F", home.file(".ssh/config"),
                                             "-i", home.file("id_ed25519"),
                                             "-o", "UserKnownHostsFile=" + home.file("known_hosts"),
                                             "-o", "BatchMode=yes"};
    const std::string target = loginName() + "@" + kVM + ".corlane";

    std::vector<std::string> sshArgs = common;
    sshArgs.insert(sshArgs.end(), {target, "echo tunnel-$((40+2))"});
    auto ssh = run("/usr/bin/ssh", sshArgs, home.path());
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_EQ(ssh.out, "tunnel-42\n");
    // The host key was accepted on first sight and recorded.
    EXPECT_NE(readFile(home.file("known_hosts")).find(std::string(kVM) + ".corlane"),
              std::string::npos);

    std::string payload(200 * 1024, 'x');
    for (std::size_t i = 0; i < payload.size(); i += 97)
        payload[i] = static_cast<char>('a' + i % 26);
    writeFile(home.file("payload.bin"), payload);
    std::vector<std::string> scpArgs = common;
    scpArgs.insert(scpArgs.end(), {home.file("payload.bin"), target + ":" + dir + "/copied.bin"});
    auto scp = run("/usr/bin/scp", scpArgs, home.path());
    EXPECT_EQ(scp.status, 0) << scp.err;
    EXPECT_EQ(readFile(dir + "/copied.bin"), payload);
}

TEST_F(SSHTunnelTest, AKeyTheResourceDoesNotAcceptIsRefused) {
    auto keygen =
        run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", home.file("id_ed25519")},
            home.path());
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    addResource("vm", kVM, "box", true, {});
    ASSERT_EQ(vesk({"ssh", "setup"}).status, 0);
    auto ssh = run("/usr/bin/ssh",
                   {"-F", home.file(".ssh/config"), "-i", home.file("id_ed25519"), "-o",
                    "UserKnownHostsFile=" + home.file("known_hosts"), "-o", "BatchMode=yes",
                    loginName() + "@" + kVM + ".corlane", "true"},
                   home.path());
    EXPECT_EQ(ssh.status, 255);
    EXPECT_NE(ssh.err.find("Permission denied"), std::string::npos) << ssh.err;
}

TEST_F(SSHTunnelTest, TheEndOfInputSendsTheRestAndANormalClose) {
    addResource("vm", kVM, "box");
    addWsFault({{"path", tunnelPath()}, {"shell", false}});
    RunOptions opts;
    opts.stdinData = "SSH-2.0-bytes\r\nmore";
    auto r = vesk({"proxy", std::string(kVM) + ".corlane", "22"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto messages = waitForMessages(tunnelPath(), 3);
    ASSERT_GE(messages.size(), 3u);
    std::string received;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i)
        received += messages[i].at("binary").get<std::string>();
    EXPECT_EQ(received, opts.stdinData);
    EXPECT_EQ(messages.back(), (json{{"close", 1000}}));
}

TEST_F(SSHTunnelTest, HowTheServerEndingTheTunnelEndsTheCommand) {
    addResource("vm", kVM, "box");
    // Whatever ends a running tunnel, the command succeeds.
    for (const json& end : {json{{"close", 1000}}, json{{"close", 4000}}, json{{"drop", true}}}) {
        SCOPED_TRACE(end.dump());
        json fault = end;
        fault["path"] = tunnelPath();
        // Text messages reach standard output like binary ones.
        fault["script"] = {{{"type", "output"}, {"data", "from the server"}}};
        addWsFault(fault);
        // Standard input is a FIFO that the command itself holds open for writing: it never
        // ends, so only the server ends this tunnel.
        std::string fifo = home.file("in.fifo");
        ::unlink(fifo.c_str());
        auto r = run("/bin/sh",
                     {"-c", "mkfifo " + fifo + " && exec " + veskBinary() + " proxy " + kVM +
                                ".corlane 22 0<>" + fifo},
                     home.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"data\":\"from the server\",\"type\":\"output\"}\n");
    }
}

TEST_F(SSHTunnelTest, ProxyCommandFailures) {
    addResource("vm", kVM, "box");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"proxy", "box.example.com", "22"},
         "invalid host: box.example.com (expected <name>.corlane)"},
        {{"proxy", "box.CORLANE"}, "invalid host: box.CORLANE (expected <name>.corlane)"},
        // The name is looked up, and any failure to find it reads the same.
        {{"proxy", "no.such.box.corlane"}, "VM not found: no.such.box"},
        {{"proxy", "ffffffff-ffff-4fff-8fff-ffffffffffff.corlane"},
         "waiting for ready: server error: VM not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = vesk(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("Error: " + c.error + "\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    signOut();
    auto r = vesk({"proxy", std::string(kVM) + ".corlane"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: not authenticated. Run 'vesk auth login' first\n"));
}

}  // namespace
}  // namespace vesk::test
