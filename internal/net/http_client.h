// HTTP/1.1 client over plain TCP or TLS. This header is deliberately free of Asio and Beast so
// that including it costs nothing; the implementation is the only place that uses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace vesk::net {

struct Header {
    std::string name;
    std::string value;
};

class Headers {
  public:
    // Replaces every earlier value of the header (names compare case-insensitively).
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value, or empty.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    const std::vector<Header>& all() const { return items_; }

  private:
    std::vector<Header> items_;
};

struct ProxySettings;  // proxy.h
class ConnectionPool;  // connection_pool.h

struct Request {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path?query or https://...
    Headers headers;
    // The body: either these bytes, or the contents of `bodyFile` streamed from disk
    // (Content-Length is set from the file's size).
    std::string body;
    std::string bodyFile;
    // Called after each piece of a `bodyFile` body has been written, with its size (for a
    // progress display).
    std::function<void(std::uint64_t bytes)> onBodySent;
    // GET requests follow up to this many redirects (301, 302, 303, 307, 308); one more fails
    // with "stopped after N redirects". 0 returns redirect responses as they are.
    int maxRedirects = 0;
    // Connection set-up (DNS, TCP connect, TLS handshake) must finish within this time.
    std::chrono::milliseconds dialTimeout{30000};
    // When set, the whole exchange (set-up, request, response, redirects) must end by this
    // time; past it the connection is closed and `send` fails. Unset: no limit beyond the dial.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Proxy variables to use instead of this process's environment (tests).
    const ProxySettings* proxySettings = nullptr;
    // Connections to keep between requests (see `send`); none: this request's own connection.
    ConnectionPool* pool = nullptr;
};

struct Response;
// Called once with the status and headers, before the first body piece reaches the sink.
// Returning an error stops the transfer and becomes the result of `send`.
using HeadHandler = std::function<Result<void>(const Response& head)>;

struct Response {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string finalURL;  // after redirects
};

// Receives the response body in pieces as they arrive. When the request carried an
// Accept-Encoding that names gzip and the server answered with Content-Encoding: gzip, the pieces
// are already inflated (and Content-Encoding/Content-Length are gone from the response headers);
// otherwise they are the bytes as sent. Returning an error stops the transfer and becomes the
// result of `send`, unchanged.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// Sends the request and streams the response body into `sink`. Memory use does not grow with
// the size of either body. Transport failures read like
//   Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
// (method in title case, the URL, then what failed), and carry the kind "transport".
// A body cut short (the connection closed before Content-Length or the last chunk) reads
// `Get "URL": unexpected EOF`, and a corrupt gzip body is an error too; both of kind "transport".
// A request without a pool opens its own connection and closes it. One with a pool takes the
// connection that an earlier request to the same scheme, host, port and proxy left there, and
// leaves its own there when the exchange ended cleanly (the whole response read, no
// `Connection: close`). When a kept connection turns out to have been closed by the server before
// any of the response came back, a request whose body is in memory is sent once more on a new
// connection; any other failure is reported as it happened.
// A `bodyFile` that cannot be opened gives `open PATH: ...`.
Result<Response> send(const Request& request, const BodySink& sink,
                      const HeadHandler& onHead = nullptr);

// Convenience: the whole body in memory.
struct BufferedResponse {
    Response response;
    std::string body;
};
Result<BufferedResponse> fetch(const Request& request);

// Splits "scheme://host:port/path" into parts; the port defaults to 80 or 443. Schemes other than
// http and https fail with `unsupported protocol scheme "ftp"`; malformed URLs with
// `parse "URL": ...`.
struct URL {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets for IPv6 literals
    std::string port;
    std::string target;  // path and query, at least "/"
    // "user:password" before the host, as written; requests never send it (proxy URLs use it).
    std::string userinfo;
};
Result<URL> parseURL(std::string_view url);

}  // namespace vesk::net
