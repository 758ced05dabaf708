#include "internal/net/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "internal/net/dial.h"

namespace vesk::net {

namespace {

// Whether an idle connection can carry another request: the server has neither closed it nor
// sent anything since the last response (a TLS close_notify, or bytes nobody asked for). A server
// that closes it just after this look is the race that the HTTP client's retry covers.
bool stillOpen(detail::Connection& c) {
    if (c.tls) {
        SSL* ssl = c.tls->native_handle();
        if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    }
    char byte;
    ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct ConnectionPool::Impl {
    std::mutex mu;
    std::vector<std::pair<std::string, std::unique_ptr<detail::Connection>>> idle;
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {}
ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<detail::Connection> ConnectionPool::take(const std::string& key) {
    std::unique_ptr<detail::Connection> found;
    {
        std::lock_guard lock(impl_->mu);
        auto& idle = impl_->idle;
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->first != key) continue;
            found = std::move(it->second);
            idle.erase(it);
            break;
        }
    }
    if (found && !stillOpen(*found)) found.reset();
    return found;
}

void ConnectionPool::keep(const std::string& key, std::unique_ptr<detail::Connection> connection) {
    std::unique_ptr<detail::Connection> replaced;  // closed outside the lock
    std::lock_guard lock(impl_->mu);
    for (auto& [k, c] : impl_->idle) {
        if (k != key) continue;
        replaced = std::exchange(c, std::move(connection));
        return;
    }
    impl_->idle.emplace_back(key, std::move(connection));
}

}  // namespace vesk::net
