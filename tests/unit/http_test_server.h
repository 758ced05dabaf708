// A tiny HTTP/1.1 server, plain or TLS, on a thread of its own, for tests of the HTTP client:
// handlers see each accepted connection and write whatever bytes the case needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/http_client.h"

namespace vesk::net {
namespace {

namespace fs = std::filesystem;

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;

    // Every value of the header (names compare case-insensitively).
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& h : headers) {
            if (h.name.size() == name.size() &&
                std::equal(h.name.begin(), h.name.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                out.push_back(h.value);
            }
        }
        return out;
    }
    std::string header(std::string_view name) const {
        auto v = values(name);
        return v.empty() ? "" : v.front();
    }
};

// One accepted connection as a handler sees it.
class Peer {
  public:
    Peer(int fd, SSL* ssl, int index = 0) : fd_(fd), ssl_(ssl), index_(index) {}

    // Which connection of the server this is: 0 for the first one accepted.
    int index() const { return index_; }

    // Reads the request head and its Content-Length body; nothing when the client went away.
    std::optional<ReceivedRequest> readRequest(bool withBody = true) {
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        ReceivedRequest r;
        std::string head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto sp1 = requestLine.find(' ');
        auto sp2 = requestLine.rfind(' ');
        r.method = requestLine.substr(0, sp1);
        r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        for (size_t pos = lineEnd + 2; pos < head.size();) {
            size_t next = head.find("\r\n", pos);
            std::string line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            r.headers.push_back(
                {line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
            pos = next + 2;
        }
        if (withBody) {
            size_t length =
                r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
            while (pending_.size() < length) {
                if (!fill()) break;
            }
            r.body = pending_.substr(0, length);
            pending_.erase(0, std::min(length, pending_.size()));
        }
        return r;
    }

    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                             : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads until the client closes.
    void drain() {
        while (fill())
            pending_.clear();
    }

    // Makes the close that follows the handler a reset (RST) instead of an orderly one.
    void resetOnClose() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

  private:
    bool fill() {
        char buf[16384];
        ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    SSL* ssl_;
    int index_;
    std::string pending_;
};

// Accepts connections on 127.0.0.1 and hands each to the handler: one after the other, or each
// on a thread of its own when a client may hold one connection open while it opens the next.
class TestServer {
  public:
    using Handler = std::function<void(Peer&)>;
    enum class Serving { OneAtATime, Concurrently };

    explicit TestServer(Handler handler, SSL_CTX* tls = nullptr,
                        Serving serving = Serving::OneAtATime)
        : handler_(std::move(handler)), tls_(tls), serving_(serving) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        {
            // Handlers waiting for a client that keeps its connection see it end.
            std::lock_guard lock(mu_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_)
            t.join();
        ::close(listen_);
    }

    int port() const { return port_; }
    // Connections accepted so far (TLS ones once their handshake succeeded).
    int accepted() const { return accepted_; }
    // Connections the server has closed so far.
    int closed() const { return closed_; }
    // Waits (up to 10 s) until the server has closed `n` connections, so that a client sees the
    // close before its next request instead of racing it.
    void awaitClosed(int n) const {
        for (int i = 0; i < 10000 && closed_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(closed_, n) << "the server did not close its connections";
    }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return std::string(tls_ ? "https" : "http") + "://" + std::string(host) + ":" +
               std::to_string(port_) + std::string(path);
    }
    // The server name the last TLS client asked for, or empty.
    std::string lastServerName() {
        std::lock_guard lock(mu_);
        return serverName_;
    }

  private:
    void serve() {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // shut down
            }
            if (serving_ == Serving::OneAtATime) {
                handle(fd);
                continue;
            }
            std::lock_guard lock(mu_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { handle(fd); });
        }
    }

    void handle(int fd) {
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                forget(fd);
                return;
            }
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mu_);
            serverName_ = name ? name : "";
        }
        {
            Peer peer(fd, ssl, accepted_++);
            handler_(peer);
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        forget(fd);
    }

    void forget(int fd) {
        std::lock_guard lock(mu_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
        ++closed_;
    }

    Handler handler_;
    SSL_CTX* tls_;
    Serving serving_;
    int listen_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::string serverName_;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::vector<int> open_;  // connections of concurrent handlers, not yet closed
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A server that answers every request with the same bytes and then closes.
inline TestServer::Handler reply(std::string raw) {
    return [raw](Peer& p) {
        if (p.readRequest()) p.write(raw);
    };
}

inline Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Certificates made once per suite: a CA, leaves signed by it for the name localhost and the
// address 127.0.0.1, and a self-signed leaf; SSL_CERT_FILE trusts the CA during each test.
class TlsServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "vesk-tls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = new fs::path(tmpl);
        const std::string d = dir_->string();
        // A CA, leaves it signed for a name and for an address, and a self-signed leaf.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e; cd '" + d + "'\n" + "openssl req -x509 " + key +
            " -keyout ca.key -out ca.crt -days 2 -subj '/CN=vesk test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n" +
            "openssl req " + key + " -keyout leaf.key -out leaf.csr -subj /CN=leaf\n" +
            "echo subjectAltName=DNS:localhost > dns.ext\n"
            "echo subjectAltName=IP:127.0.0.1 > ip.ext\n"
            "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
            " -extfile dns.ext -out dns.crt\n"
            "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
            " -extfile ip.ext -out ip.crt\n" +
            "openssl req -x509 " + key +
            " -keyout self.key -out self.crt -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost\n";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    void SetUp() override {
        // The test servers write to clients that may already have gone.
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &previousSigpipe_);
        ::setenv("SSL_CERT_FILE", path("ca.crt").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        for (SSL_CTX* ctx : contexts_)
            SSL_CTX_free(ctx);
        ::sigaction(SIGPIPE, &previousSigpipe_, nullptr);
    }

    static std::string path(const std::string& name) { return (*dir_ / name).string(); }

    SSL_CTX* serverContext(const std::string& cert, const std::string& key) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, path(cert).c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, path(key).c_str(), SSL_FILETYPE_PEM), 1);
        contexts_.push_back(ctx);
        return ctx;
    }

    static TestServer::Handler hello() {
        return reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }

    static inline fs::path* dir_ = nullptr;
    std::vector<SSL_CTX*> contexts_;
    struct sigaction previousSigpipe_ {};
};

}  // namespace
}  // namespace vesk::net
