// Connections kept open between the requests of one run, so that calls to the same server pay
// for TCP and TLS set-up once. Free of Asio, like http_client.h: the connections themselves are
// only known to internal/net's sources.
#pragma once

#include <memory>
#include <string>

namespace vesk::net {

namespace detail {
class Connection;
}

// At most one idle connection per key (scheme, host, port and the proxy in between, see
// http_client.cpp). Safe to share between threads: a connection is either idle here or owned by
// the one request that took it.
class ConnectionPool {
  public:
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The idle connection for `key`, if there is one and the server has not closed it meanwhile;
    // it leaves the pool. Used by the HTTP client.
    std::unique_ptr<detail::Connection> take(const std::string& key);
    // Leaves a connection whose last exchange ended cleanly for the next request to `key`. One
    // that was kept for the key before is closed.
    void keep(const std::string& key, std::unique_ptr<detail::Connection> connection);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::net
