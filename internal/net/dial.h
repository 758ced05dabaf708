// Opening connections for the HTTP and WebSocket clients: name lookup with a deadline, TCP
// connect, and TLS with certificate and host-name verification. Private to internal/net: only its
// .cpp files include this header, since it brings Asio in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/net/http_client.h"
#include "internal/net/proxy.h"
#include "internal/util/error.h"

namespace vesk::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string s);
std::string formatEndpoint(const tcp::endpoint& ep);
// OpenSSL's reason text ("wrong version number") rather than Asio's decorated one.
std::string sslReason(const error_code& ec);

// One request on its way; failures read `Get "URL": what went wrong`, like Go's url.Error.
struct Attempt {
    std::string op;
    std::string url;

    // An attempt without an operation (a WebSocket dial) reports `what` alone.
    Error error(std::string_view what) const {
        Error e(op.empty() ? std::string(what) : fmt::format("{} \"{}\": {}", op, url, what));
        e.withKind("transport");
        return e;
    }
    std::unexpected<Error> fail(std::string_view what) const {
        return std::unexpected(error(what));
    }
};

class Connection;
template <class Start>
std::optional<error_code> runUntil(Connection& c, Clock::time_point deadline, Start start);

// A connection, plain or TLS, offering the synchronous stream interface that Beast and
// asio::write expect, and the asynchronous one that a WebSocket stream needs. The io_context is
// private to it.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        std::size_t n = deadline ? bounded([&](auto done) { async_read_some(buffers, done); }, ec)
                        : tls    ? tls->read_some(buffers, ec)
                                 : socket.read_some(buffers, ec);
        // A TLS peer closing without close_notify: the HTTP framing decides whether data is
        // missing.
        if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
        received += n;
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        std::size_t n = deadline ? bounded([&](auto done) { async_write_some(buffers, done); }, ec)
                        : tls    ? tls->write_some(buffers, ec)
                                 : socket.write_some(buffers, ec);
        sent += n;
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // The asynchronous side, for the WebSocket client, whose I/O thread runs `io`.
    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() { return io.get_executor(); }
    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls) return tls->async_read_some(buffers, std::forward<Handler>(handler));
        return socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls) return tls->async_write_some(buffers, std::forward<Handler>(handler));
        return socket.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // Destroyed bottom-up: the TLS stream before its context and socket, the socket before io.
    asio::io_context io{1};
    tcp::socket socket{io};
    std::shared_ptr<ssl::context> tlsContext;
    std::optional<ssl::stream<tcp::socket&>> tls;
    std::string local;  // "ip:port" of both ends, for error messages
    std::string remote;
    // Bytes the synchronous reads have returned: whether a server answered anything at all.
    std::uint64_t received = 0;
    // Bytes the synchronous writes have handed over: whether a request may have reached the
    // server.
    std::uint64_t sent = 0;
    // When set, the synchronous reads and writes must end by this time; one that would not
    // closes the socket and fails with timed_out.
    std::optional<Clock::time_point> deadline;

  private:
    // One asynchronous read or write, run to its end or to the deadline.
    template <class Start>
    std::size_t bounded(Start start, error_code& ec) {
        std::size_t n = 0;
        auto result = runUntil(*this, *deadline, [&](auto done) {
            start([&n, done](error_code e, std::size_t transferred) {
                n = transferred;
                done(e);
            });
        });
        ec = result ? *result : error_code(asio::error::timed_out);
        return n;
    }
};

// Runs one asynchronous step on the connection's io_context. If the deadline passes first the
// socket is closed, which aborts the step. Returns the step's result, or nothing on time-out.
template <class Start>
std::optional<error_code> runUntil(Connection& c, Clock::time_point deadline, Start start) {
    if (Clock::now() >= deadline) return std::nullopt;
    bool done = false;
    bool timedOut = false;
    error_code result;
    asio::steady_timer timer(c.io, deadline);
    timer.async_wait([&](error_code ec) {
        if (ec || done) return;
        timedOut = true;
        error_code ignored;
        c.socket.close(ignored);
    });
    start([&](error_code ec) {
        done = true;
        result = ec;
        timer.cancel();
    });
    c.io.restart();
    c.io.run();
    if (timedOut) return std::nullopt;
    return result;
}

// Resolves, connects and (for https and wss) completes the TLS handshake, all before
// `deadline`. `u.scheme` is "http" or "https".
Result<void> dial(Connection& c, const Attempt& at, const URL& u, Clock::time_point deadline);

// The same through an HTTP proxy: for https a CONNECT tunnel with TLS inside it, the certificate
// checked against u's host; for http a plain connection to the proxy, which is then sent the
// request in absolute form. Failures say that it was the proxy.
Result<void> dialThroughProxy(Connection& c, const Attempt& at, const URL& u, const Proxy& proxy,
                              Clock::time_point deadline);

}  // namespace vesk::net::detail
