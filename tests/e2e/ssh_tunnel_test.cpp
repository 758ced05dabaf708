// SSH through `vesk proxy`: the real ssh and scp clients, configured by `vesk ssh setup`,
// reaching the emulator's sshd over the WebSocket tunnel; and the tunnel's own edges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
    std::string publicKey = newSSHKey(home);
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
    newSSHKey(home);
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

// A TCP server on 127.0.0.1 that sends back whatever each connection sends, one connection at
// a time, until the peer shuts its side down.
class EchoServer {
  public:
    EchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("echo server: cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            char buf[16384];
            for (;;) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(conn, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) break;
                    off += w;
                }
            }
            ::close(conn);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The emulator relays tunnels to a TCP echo server instead of an sshd: what the tunnel carries
// can be checked byte for byte.
class TunnelTargetTest : public RemoteFixture {
  protected:
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--tunnel-target", "127.0.0.1:" + std::to_string(echo.port())};
    }
    EchoServer echo;
};

TEST_F(TunnelTargetTest, BytesComeBackUnchangedAndTheTunnelEndsWithItsInput) {
    addResource("vm", kVM, "box");
    // Every byte value, in an order that is not periodic, over many WebSocket messages.
    std::string payload(3 * 1024 * 1024 + 7, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    RunOptions opts;
    opts.stdinData = payload;
    opts.holdStdinForOutput = payload.size();
    auto r = vesk({"proxy", std::string(kVM) + ".corlane", "22"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), payload.size());
    EXPECT_TRUE(r.out == payload) << "the echo differs from what was sent";

    // The resource checks still come first.
    auto missing = vesk({"proxy", "ffffffff-ffff-4fff-8fff-ffffffffffff.corlane"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.ends_with("Error: waiting for ready: server error: VM not found\n"))
        << missing.err;
}

}  // namespace
}  // namespace vesk::test
