// vesk behind an HTTP proxy: calls and object transfers go through a real tinyproxy (its log
// shows them), NO_PROXY goes direct, proxy authentication works and fails cleanly, https is
// tunnelled with CONNECT and checked against the platform's name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform_fixture.h"
#include "test_keys.h"

namespace vesk::test {
namespace {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A tinyproxy on loopback, optionally asking for a user name and password, logging every
// request it forwards.
class TinyProxy {
  public:
    explicit TinyProxy(std::optional<std::string> basicAuth = std::nullopt) : port_(freePort()) {
        ::chmod(dir_.path().c_str(), 0755);
        writeFile(dir_.file("log"), "", 0666);
        std::string conf = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nAllow 127.0.0.1\n"
                           "LogFile \"" +
                           dir_.file("log") + "\"\n";
        if (basicAuth) conf += "BasicAuth " + *basicAuth + "\n";
        writeFile(dir_.file("conf"), conf);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", dir_.file("conf").c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~TinyProxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::string url(const std::string& credentials = "") const {
        return "http://" + (credentials.empty() ? "" : credentials + "@") +
               "127.0.0.1:" + std::to_string(port_);
    }
    std::string log() const { return readFile(dir_.file("log")); }

  private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ProxyCommands : public PlatformFixture {
  protected:
    void SetUp() override {
        if (::system("command -v tinyproxy >/dev/null") != 0) GTEST_SKIP() << "no tinyproxy";
        PlatformFixture::SetUp();
    }

    static RunOptions via(std::map<std::string, std::optional<std::string>> env) {
        RunOptions o;
        o.env = std::move(env);
        return o;
    }
};

TEST_F(ProxyCommands, CallsAndTransfersGoThroughTheProxyUnlessExempt) {
    TinyProxy proxy;
    auto r = vesk({"project", "list"}, via({{"HTTP_PROXY", proxy.url()}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(proxy.log(), "/project.v1.ProjectService/ListProjects")) << proxy.log();

    // Object bytes travel by presigned URL: those go through the proxy too.
    TempDir work;
    writeFile(work.file("a.txt"), "through the proxy");
    ASSERT_EQ(vesk({"storage", "bucket", "create", "proxied"}).status, 0);
    auto up = vesk({"storage", "upload", work.file("a.txt"), "proxied/a.txt"},
                   via({{"http_proxy", proxy.url()}}));
    ASSERT_EQ(up.status, 0) << up.err;
    RunOptions inWork = via({{"http_proxy", proxy.url()}});
    inWork.cwd = work.path();
    auto down = vesk({"storage", "download", "proxied/a.txt", work.file("b.txt")}, inWork);
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(readFile(work.file("b.txt")), "through the proxy");
    const std::string log = proxy.log();
    EXPECT_TRUE(contains(log, "PUT http://127.0.0.1:")) << log;
    EXPECT_TRUE(contains(log, "GET http://127.0.0.1:")) << log;

    // NO_PROXY sends the platform's address direct; a dead proxy shows that it was not used.
    const std::string dead = "http://127.0.0.1:1";
    for (const char* exempt :
         {"127.0.0.1", "localhost,127.0.0.1", "*", " example.com , 127.0.0.1"}) {
        auto direct = vesk({"project", "list"}, via({{"HTTP_PROXY", dead}, {"NO_PROXY", exempt}}));
        EXPECT_EQ(direct.status, 0) << exempt << ": " << direct.err;
    }
    // The lower-case variable wins over the upper-case one.
    auto lower =
        vesk({"project", "list"}, via({{"http_proxy", proxy.url()}, {"HTTP_PROXY", dead}}));
    EXPECT_EQ(lower.status, 0) << lower.err;
}

TEST_F(ProxyCommands, ProxyFailuresSayItWasTheProxyAndNeverShowTheCredentials) {
    TinyProxy proxy("ann s3cret-pass");
    auto ok = vesk({"project", "list"}, via({{"HTTP_PROXY", proxy.url("ann:s3cret-pass")}}));
    EXPECT_EQ(ok.status, 0) << ok.err;

    // Without credentials the proxy answers 407. (tinyproxy answers wrong ones with a 401 of its
    // own, which reaches the command like any refusal.)
    auto refused = vesk({"--verbose", "project", "list"}, via({{"HTTP_PROXY", proxy.url()}}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(
        contains(lastErrorLine(refused), "proxy " + proxy.url() + " refused the request: 407"))
        << refused.err;
    auto wrong =
        vesk({"--verbose", "project", "list"}, via({{"HTTP_PROXY", proxy.url("ann:wrong-pass")}}));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_FALSE(contains(wrong.out + wrong.err, "wrong-pass"));

    auto unreachable =
        vesk({"project", "list"}, via({{"HTTP_PROXY", "http://ann:s3cret-pass@127.0.0.1:1"}}));
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_TRUE(contains(lastErrorLine(unreachable), "proxyconnect tcp: dial tcp 127.0.0.1:1"))
        << unreachable.err;
    EXPECT_FALSE(contains(unreachable.out + unreachable.err, "s3cret"));

    auto unsupported =
        vesk({"project", "list"}, via({{"HTTP_PROXY", "socks5://ann:s3cret-pass@127.0.0.1:1"}}));
    EXPECT_EQ(unsupported.status, 1);
    EXPECT_TRUE(contains(lastErrorLine(unsupported),
                         "proxy from HTTP_PROXY: unsupported proxy scheme \"socks5\""))
        << unsupported.err;
    EXPECT_FALSE(contains(unsupported.out + unsupported.err, "s3cret"));
}

// The platform over https: the proxy sees only a CONNECT, and vesk checks the platform's
// certificate inside the tunnel.
class ProxyTLSCommands : public ProxyCommands {
  protected:
    void SetUp() override {
        ASSERT_TRUE(writeTestCA(keys_.path())) << "openssl failed";
        ::setenv("SSL_CERT_FILE", keys_.file("ca.crt").c_str(), 1);
        ProxyCommands::SetUp();
    }
    void TearDown() override {
        ProxyCommands::TearDown();
        ::unsetenv("SSL_CERT_FILE");
    }
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--tls-cert", keys_.file("tls.crt"), "--tls-key", keys_.file("tls.key")};
    }
    RunResult vesk(const std::vector<std::string>& args, RunOptions o) const {
        o.env["SSL_CERT_FILE"] = keys_.file("ca.crt");
        return PlatformFixture::vesk(args, o);
    }

    TempDir keys_;
};

TEST_F(ProxyTLSCommands, HttpsIsTunnelledAndRefusalsNameTheProxysStatus) {
    TinyProxy proxy("ann s3cret-pass");
    auto ok = vesk({"project", "list"}, via({{"HTTPS_PROXY", proxy.url("ann:s3cret-pass")}}));
    ASSERT_EQ(ok.status, 0) << ok.err;
    const std::string log = proxy.log();
    EXPECT_TRUE(contains(log, "CONNECT 127.0.0.1:")) << log;
    EXPECT_FALSE(contains(log, "ListProjects")) << "the proxy saw inside the tunnel: " << log;

    // A command that makes two calls (the listing that finds the name, then the get) opens one
    // tunnel for both.
    const auto tunnels = [&proxy] {
        std::size_t n = 0;
        const std::string log = proxy.log();
        for (auto at = log.find("CONNECT 127.0.0.1:"); at != std::string::npos;
             at = log.find("CONNECT 127.0.0.1:", at + 1))
            ++n;
        return n;
    };
    const std::size_t before = tunnels();
    auto get =
        vesk({"project", "get", "default"}, via({{"HTTPS_PROXY", proxy.url("ann:s3cret-pass")}}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(tunnels(), before + 1) << proxy.log();

    auto refused = vesk({"project", "list"}, via({{"https_proxy", proxy.url()}}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(
        contains(lastErrorLine(refused), "proxy " + proxy.url() + " refused the tunnel: 407"))
        << refused.err;

    // Without the platform's CA the tunnel opens but the certificate check inside it fails.
    RunOptions untrusted = via({{"HTTPS_PROXY", proxy.url("ann:s3cret-pass")}});
    untrusted.env["SSL_CERT_FILE"] = "/nonexistent";
    auto bad = PlatformFixture::vesk({"project", "list"}, untrusted);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(lastErrorLine(bad), "tls: failed to verify certificate")) << bad.err;
}

}  // namespace
}  // namespace vesk::test
