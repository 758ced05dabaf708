// A loopback HTTP server that answers every connection with the same bytes, whatever was asked:
// for replies no real server would send (bodies cut short, oversized, bombs).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace vesk::test {

// The constructor leaves `sin_port` at zero from `addr{}`, so the kernel picks a free loopback
// port and `getsockname` reads it back into `port_`. One background thread then serves connections
// one after another until the destructor closes the listening socket.
class CannedHttpServer {
  public:
    explicit CannedHttpServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Each connection is read until the blank line that ends the headers (or until EOF or an
        // error), so the request has been taken in before the canned bytes go out. The reply is
        // sent in a loop because `send` may write only part of it.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // Fails once the destructor has shut down the listening socket, which ends the
                // thread.
                if (c < 0) return;
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
                std::string_view rest = reply_;
                while (!rest.empty()) {
                    // `MSG_NOSIGNAL` makes a client that has already hung up produce an error here
                    // instead of a SIGPIPE that would kill the test process.
                    ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
                ::close(c);
            }
        });
    }
    // `shutdown` comes first so that the thread blocked in `accept4` wakes and returns; without
    // it, `join` would wait forever.
    ~CannedHttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::string url(const std::string& path = "") const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }

  private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A 200 reply that announces a body of `announced` bytes and sends `sent` of them.
inline std::string shortBody(std::size_t announced, std::size_t sent) {
    // For example, `shortBody(100, 10)` gives a header promising 100 bytes followed by only 10 'x'
    // bytes.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", announced) +
           std::string(sent, 'x');
}

}  // namespace vesk::test
