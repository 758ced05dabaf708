// The WebSocket client: dial and upgrade on the caller's thread, then hand the connection to
// its own I/O thread (websocket_driver.h).
#include "internal/net/websocket.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/net/dial.h"
#include "internal/net/url_resolve.h"
#include "internal/net/websocket_driver.h"
#include "internal/util/ascii.h"

namespace vesk::net {

namespace detail {

// The client's connection is its own next layer; see websocket_driver.h for what these are.
tcp::socket& socketOf(Connection& c) {
    return c.socket;
}
asio::io_context& ioOf(Connection& c) {
    return c.io;
}
std::size_t readableNow(Connection& c) {
    // Only whole TLS records can be read: what OpenSSL holds decrypted already.
    if (c.tls) return static_cast<std::size_t>(std::max(0, SSL_pending(c.tls->native_handle())));
    error_code ec;
    std::size_t n = c.socket.available(ec);
    return ec ? 0 : n;
}
void beast_close_socket(Connection& c) {
    error_code ec;
    c.socket.close(ec);
}
void teardown(boost::beast::role_type, Connection& c, error_code& ec) {
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, Connection& c, Handler&& handler) {
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    asio::post(c.get_executor(),
               boost::beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

}  // namespace detail

namespace {

using namespace detail;

std::string_view closeCodeName(std::uint16_t code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension missing";
        case 1011:
            return "internal server error";
        case 1012:
            return "service restart";
        case 1013:
            return "try again later";
        case 1015:
            return "TLS handshake error";
        default:
            return "";
    }
}

// The scheme of a ws or wss URL ("ws"/"wss"), or empty for any other text.
std::string webSocketScheme(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return "";
    std::string scheme = lowerASCII(url.substr(0, colon));
    return scheme == "ws" || scheme == "wss" ? scheme : "";
}

// The URL with its ws or wss scheme replaced by http or https, so that the HTTP client's parser
// reads it.
Result<URL> parseWebSocket(std::string_view url, const std::string& scheme) {
    std::string http =
        (scheme == "wss" ? "https" : "http") + std::string(url.substr(url.find("://")));
    auto u = parseURL(http);
    if (!u) {
        // Messages quote the URL as given.
        std::string text = u.error().message();
        if (auto at = text.find(http); at != std::string::npos) text.replace(at, http.size(), url);
        return fail(text);
    }
    return u;
}

}  // namespace

std::string closeCodeText(std::uint16_t code, std::string_view reason) {
    std::string text = fmt::format("websocket: close {}", code);
    if (auto name = closeCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
    if (!reason.empty()) text += fmt::format(": {}", reason);
    return text;
}

Result<void> checkWebSocketURL(std::string_view url) {
    std::string scheme = webSocketScheme(url);
    // Other schemes are refused when dialling.
    if (scheme.empty()) return {};
    if (auto u = parseWebSocket(url, scheme); !u) return std::unexpected(u.error());
    return {};
}

std::expected<std::unique_ptr<WebSocket>, WsDialError> dialWebSocket(std::string_view url,
                                                                     const WsDialOptions& options) {
    auto failed = [](Error cause, std::string status = {}) {
        return std::unexpected(WsDialError{std::move(cause), std::move(status)});
    };
    std::string scheme = webSocketScheme(url);
    if (scheme.empty()) return failed(Error("malformed ws or wss URL"));
    auto u = parseWebSocket(url, scheme);
    if (!u) return failed(u.error());

    try {
        auto driver = std::make_unique<WsDriver<Connection>>();
        Connection& conn = driver->stream().next_layer();
        // Errors read as the network layer puts them ("dial tcp ...: connect: ..."), with no
        // request in front.
        const Attempt at{"", ""};
        if (auto dialed = dial(conn, at, *u, Clock::now() + options.dialTimeout); !dialed)
            return failed(dialed.error());

        boost::beast::websocket::response_type response;
        auto& ws = driver->stream();
        std::string host = hostPort(*u);
        auto result = runUntil(conn, Clock::now() + options.handshakeTimeout, [&](auto done) {
            ws.async_handshake(response, host, u->target, done);
        });
        if (!result) return failed(Error("websocket: handshake timed out"));
        if (*result) {
            // Only a complete reply that refused the upgrade has a status. A connection that
            // ends before one leaves `response` as constructed, which reads "200 OK".
            if (*result == boost::beast::websocket::condition::handshake_failed) {
                return failed(
                    Error("websocket: bad handshake"),
                    fmt::format("{} {}", response.result_int(), std::string(response.reason())));
            }
            if (*result == boost::beast::http::error::end_of_stream ||
                *result == asio::error::eof || *result == ssl::error::stream_truncated)
                return failed(Error("EOF"));
            if (*result == boost::beast::http::error::partial_message)
                return failed(Error("unexpected EOF"));
            return failed(Error(lowerFirst(result->message())));
        }
        std::string local = conn.local, remote = conn.remote;
        driver->start(std::move(local), std::move(remote));
        return driver;
    } catch (const std::exception& e) {
        // Asio and OpenSSL report resource exhaustion by throwing.
        return failed(Error(e.what()));
    }
}

}  // namespace vesk::net
