// The HTTP/1.1 client. This is the only translation unit that includes Asio and Beast: the header
// stays free of them so that the rest of the program compiles (and starts) without their cost.
#include "internal/net/http_client.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "buildinfo.h"
#include "internal/net/connection_pool.h"
#include "internal/net/dial.h"
#include "internal/net/url_resolve.h"
#include "internal/util/ascii.h"
#include "internal/util/gzip.h"

namespace vesk::net {

namespace {

using namespace detail;
namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

// Pieces of request and response bodies move in buffers of this size, so memory stays flat.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 1 << 20;

std::string titleCase(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out(method);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

Error ioError(std::string_view op, const std::string& path, int err) {
    Error e(fmt::format("{} {}: {}", op, path, errnoText(err)));
    e.withKind(err == ENOENT ? "enoent" : "io");
    return e;
}

// ---- Request ----------------------------------------------------------------------------------

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isFieldValue(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const std::string& defaultUserAgent() {
    static const std::string agent = std::string("vesk/") + buildinfo::kVersion;
    return agent;
}

// `proxy`: the request goes to that proxy in absolute form (plain http only; https is tunnelled).
Result<std::string> requestHead(const Attempt& at, const std::string& method, const URL& u,
                                const Headers& headers, std::optional<std::uint64_t> length,
                                const Proxy* proxy) {
    if (!isToken(method)) return at.fail(fmt::format("net/http: invalid method \"{}\"", method));
    std::string head;
    head.reserve(512);
    auto line = [&head](std::string_view name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    head.append(method).append(" ");
    if (proxy != nullptr) head.append(u.scheme).append("://").append(hostPort(u));
    head.append(u.target).append(" HTTP/1.1\r\n");
    std::string host = headers.has("Host") ? headers.get("Host") : hostPort(u);
    if (!isFieldValue(host)) return at.fail("net/http: invalid Host header");
    line("Host", host);
    if (proxy != nullptr && !proxy->authorization.empty())
        line("Proxy-Authorization", proxy->authorization);
    if (!headers.has("User-Agent")) line("User-Agent", defaultUserAgent());
    for (const auto& h : headers.all()) {
        // Framing is ours to set: it must match what is actually sent.
        if (equalsIgnoreCase(h.name, "Host") || equalsIgnoreCase(h.name, "Content-Length") ||
            equalsIgnoreCase(h.name, "Transfer-Encoding") ||
            (proxy != nullptr && equalsIgnoreCase(h.name, "Proxy-Authorization"))) {
            continue;
        }
        if (!isToken(h.name)) {
            return at.fail(fmt::format("net/http: invalid header field name \"{}\"", h.name));
        }
        if (!isFieldValue(h.value)) {
            return at.fail(fmt::format("net/http: invalid header field value for \"{}\"", h.name));
        }
        line(h.name, h.value);
    }
    if (length) line("Content-Length", std::to_string(*length));
    head.append("\r\n");
    return head;
}

// The request body: bytes in memory, or an open file streamed piece by piece.
struct BodySource {
    const std::string* bytes = nullptr;
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
    const std::function<void(std::uint64_t)>* onSent = nullptr;

    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    ~BodySource() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes head and body. `peerGone` tells the caller that the server closed the connection, in
// which case it may well have answered already (a 413 or 403 sent before reading the body).
Result<void> writeRequest(Connection& c, const Attempt& at, const std::string& head,
                          const BodySource* body, bool& peerGone) {
    error_code ec;
    auto writeFailed = [&](const error_code& e) {
        peerGone = e == asio::error::broken_pipe || e == asio::error::connection_reset;
        return at.fail(fmt::format("write tcp {}->{}: write: {}", c.local, c.remote,
                                   e.category() == asio::error::get_ssl_category()
                                       ? sslReason(e)
                                       : lowerFirst(e.message())));
    };
    if (body == nullptr || body->fd < 0) {
        std::string_view bytes = body != nullptr ? std::string_view(*body->bytes) : "";
        if (bytes.size() <= kPiece) {
            // Small bodies travel with the head, in one segment (or one TLS record).
            std::string message;
            message.reserve(head.size() + bytes.size());
            message.append(head).append(bytes);
            asio::write(c, asio::buffer(message), ec);
        } else {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                    asio::buffer(bytes.data(), bytes.size())};
            asio::write(c, parts, ec);
        }
        if (ec) return writeFailed(ec);
        return {};
    }

    if (::lseek(body->fd, 0, SEEK_SET) < 0)
        return std::unexpected(ioError("seek", body->path, errno));
    asio::write(c, asio::buffer(head), ec);
    if (ec) return writeFailed(ec);
    std::unique_ptr<char[]> piece(new char[kPiece]);
    std::uint64_t left = body->size;
    while (left > 0) {
        ssize_t n = ::read(body->fd, piece.get(),
                           static_cast<size_t>(std::min<std::uint64_t>(kPiece, left)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ioError("read", body->path, errno));
        }
        if (n == 0) {
            return at.fail(fmt::format("http: ContentLength={} with Body length {}", body->size,
                                       body->size - left));
        }
        asio::write(c, asio::buffer(piece.get(), static_cast<size_t>(n)), ec);
        if (ec) return writeFailed(ec);
        left -= static_cast<std::uint64_t>(n);
        if (body->onSent && *body->onSent) (*body->onSent)(static_cast<std::uint64_t>(n));
    }
    return {};
}

// ---- Response ---------------------------------------------------------------------------------

std::string describeRead(const Connection& c, const error_code& ec) {
    static const auto& httpCategory = http::make_error_code(http::error::end_of_stream).category();
    if (ec == http::error::end_of_stream) return "EOF";
    if (ec == http::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
    if (ec.category() == httpCategory) return "malformed HTTP response: " + ec.message();
    if (ec.category() == asio::error::get_ssl_category()) return "tls: " + sslReason(ec);
    return fmt::format("read tcp {}->{}: read: {}", c.local, c.remote, lowerFirst(ec.message()));
}

// `lost` tells the caller that the connection ended (closed or reset) before a whole head came.
Result<void> readHeader(Connection& c, const Attempt& at, boost::beast::flat_buffer& buffer,
                        std::optional<Parser>& parser, bool isHead, bool& lost) {
    for (;;) {
        parser.emplace();
        // No limit on the body. (Boost 1.74 compares lengths against an empty optional as if it
        // were smaller than any number, so "none" would reject every sized body.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->header_limit(kHeaderLimit);
        if (isHead) parser->skip(true);
        error_code ec;
        http::read_header(c, buffer, *parser, ec);
        if (ec) {
            lost = ec == http::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
            return at.fail(describeRead(c, ec));
        }
        const unsigned status = parser->get().result_int();
        // Interim answers (100 Continue, 103 Early Hints) come before the real one.
        if (status < 100 || status >= 200 || status == 101) return {};
    }
}

// Streams gzip-encoded pieces into the sink.
class GzipBody {
  public:
    explicit GzipBody(const Attempt& at) : at_(at) {}

    Result<void> feed(std::string_view in, const BodySink& sink) {
        inflater_.input(in);
        for (;;) {
            auto piece = inflater_.next();
            if (!piece) return at_.fail(piece.error().message());
            if (piece->empty()) return {};
            if (auto r = sink(*piece); !r) return r;
        }
    }

    // An empty body is fine (nothing was compressed); a stream that stops midway is not.
    Result<void> finish() const {
        if (!inflater_.complete()) return at_.fail("unexpected EOF");
        return {};
    }

  private:
    const Attempt& at_;
    util::GzipInflater inflater_;
};

Result<void> readBody(Connection& c, const Attempt& at, boost::beast::flat_buffer& buffer,
                      Parser& parser, bool inflate, const BodySink& sink) {
    std::unique_ptr<char[]> piece(new char[kPiece]);
    std::optional<GzipBody> gzip;
    if (inflate) gzip.emplace(at);
    auto& body = parser.get().body();
    while (!parser.is_done()) {
        body.data = piece.get();
        body.size = kPiece;
        error_code ec;
        // read_some hands over what has arrived, so slow streams reach the sink without delay.
        http::read_some(c, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return at.fail(describeRead(c, ec));
        size_t n = kPiece - body.size;
        if (n == 0) continue;
        std::string_view chunk(piece.get(), n);
        auto delivered = gzip ? gzip->feed(chunk, sink) : sink(chunk);
        if (!delivered) return delivered;
    }
    if (gzip) return gzip->finish();
    return {};
}

bool acceptsGzip(const Headers& headers) {
    for (const auto& h : headers.all()) {
        if (!equalsIgnoreCase(h.name, "Accept-Encoding")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (equalsIgnoreCase(trimBlanks(item.substr(0, item.find(';'))), "gzip")) return true;
        }
    }
    return false;
}

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- One request, from its body to the response ---------------------------------------------

Result<void> openBody(const Request& request, BodySource& body) {
    if (request.bodyFile.empty()) {
        body.bytes = &request.body;
        body.size = request.body.size();
        return {};
    }
    body.path = request.bodyFile;
    body.fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (body.fd < 0) return std::unexpected(ioError("open", body.path, errno));
    struct stat st {};
    if (::fstat(body.fd, &st) != 0) return std::unexpected(ioError("stat", body.path, errno));
    body.size = static_cast<std::uint64_t>(st.st_size);
    body.onSent = &request.onBodySent;
    return {};
}

// Where a request goes: the server, and the proxy (if any) in between.
struct Route {
    URL url;
    std::optional<Proxy> proxy;

    // Plain http goes to the proxy as an absolute-form request; https through a tunnel.
    const Proxy* forwarder() const { return proxy && url.scheme == "http" ? &*proxy : nullptr; }

    // Requests share a connection only when this is the same. A connection through a proxy is
    // not one to the server, and the proxy's credentials are part of it (they opened the tunnel).
    std::string poolKey() const {
        std::string key = fmt::format("{}://{}:{}", url.scheme, url.host, url.port);
        if (proxy)
            key += fmt::format(" via {}:{} {}", proxy->host, proxy->port, proxy->authorization);
        return key;
    }
};

Result<Route> routeTo(const Attempt& at, const std::string& url, const Request& request) {
    auto u = parseURL(url);
    if (!u) {
        // A malformed URL reads as the parser put it; a usable one we cannot serve is the
        // request's failure.
        if (u.error().message().starts_with("parse ")) {
            Error e = u.error();
            e.withKind("transport");
            return std::unexpected(e);
        }
        return at.fail(u.error().message());
    }
    auto proxy =
        proxyFor(request.proxySettings ? *request.proxySettings : environmentProxySettings(), *u);
    if (!proxy) return at.fail(proxy.error().message());
    return Route{std::move(*u), std::move(*proxy)};
}

// One exchange on one connection: the connection (kept open by an earlier exchange, or new),
// and the response as far as it has been read.
struct Exchange {
    std::unique_ptr<Connection> conn;
    bool reused = false;
    bool requestWritten = false;
    // Beast reads as much as the buffer has room for (at least 512 bytes): room for a whole
    // piece keeps the number of reads, and of sink calls, low.
    boost::beast::flat_buffer buffer;
    std::optional<Parser> parser;
};

Result<void> connect(Exchange& ex, const Attempt& at, const Route& route, const Request& request,
                     bool mayReuse) {
    if (mayReuse && request.pool != nullptr) {
        ex.conn = request.pool->take(route.poolKey());
        ex.reused = ex.conn != nullptr;
        if (ex.reused) {
            ex.conn->deadline = request.deadline;
            return {};
        }
    }
    ex.conn = std::make_unique<Connection>();
    ex.reused = false;
    ex.conn->deadline = request.deadline;
    const auto deadline = std::min(Clock::now() + request.dialTimeout,
                                   request.deadline.value_or(Clock::time_point::max()));
    return route.proxy ? dialThroughProxy(*ex.conn, at, route.url, *route.proxy, deadline)
                       : dial(*ex.conn, at, route.url, deadline);
}

// Sends the request and reads the response head. `unsent` is set when the server had closed the
// connection before it took a single byte of the request and nothing came back: the request
// cannot have reached it.
Result<void> sendAndReadHead(Exchange& ex, const Attempt& at, const std::string& head,
                             const BodySource* body, bool isHead, bool& unsent) {
    Connection& c = *ex.conn;
    const std::uint64_t receivedBefore = c.received;
    const std::uint64_t sentBefore = c.sent;
    bool peerGone = false;
    auto written = writeRequest(c, at, head, body, peerGone);
    if (!written && !peerGone) return written;
    ex.requestWritten = written.has_value();
    ex.buffer.reserve(kPiece);
    bool lost = false;
    if (auto header = readHeader(c, at, ex.buffer, ex.parser, isHead, lost); !header) {
        unsent = lost && c.received == receivedBefore && c.sent == sentBefore;
        // A write that failed is the story, unless the server managed to answer.
        return written ? header : written;
    }
    return {};
}

// Sends the request on a kept connection when there is one. If that connection turns out to have
// been closed by the server before any byte of the request went out, the request is sent on a new
// one, as long as its body can be sent again (bytes in memory; a file may have changed). Once
// part of a request may have reached the server it is never sent again: calls need not be
// idempotent. A new connection's failure is final.
Result<void> exchange(Exchange& ex, const Attempt& at, const Route& route, const Request& request,
                      const std::string& head, const BodySource* body) {
    const bool replayable = body == nullptr || body->fd < 0;
    for (bool mayReuse = true;; mayReuse = false) {
        ex.requestWritten = false;
        ex.buffer.clear();
        ex.parser.reset();
        if (auto connected = connect(ex, at, route, request, mayReuse); !connected)
            return connected;
        bool unsent = false;
        auto answered = sendAndReadHead(ex, at, head, body, request.method == "HEAD", unsent);
        if (answered || !ex.reused || !unsent || !replayable) return answered;
    }
}

// The next URL when this response is a redirect that the request follows, else nothing.
Result<std::optional<std::string>> redirectTarget(const Request& request, const Attempt& at,
                                                  const URL& u, const Parser& parser,
                                                  int redirects) {
    const auto& message = parser.get();
    // maxRedirects 0 hands redirects back to the caller untouched.
    std::string location(message[http::field::location]);
    if (request.method != "GET" || request.maxRedirects <= 0 || !isRedirect(message.result_int()) ||
        location.empty()) {
        return std::nullopt;
    }
    if (redirects >= request.maxRedirects)
        return at.fail(fmt::format("stopped after {} redirects", redirects));
    return resolveReference(u, location);
}

Response responseHead(const Parser& parser, const std::string& url) {
    const auto& message = parser.get();
    Response response;
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    for (const auto& field : message)
        response.headers.add(std::string(field.name_string()), std::string(field.value()));
    response.finalURL = url;
    return response;
}

// Leaves the connection for the next request when this exchange ended cleanly: the request went
// out whole, the response was read to its end with nothing after it, and neither side asked to
// close (an HTTP/1.0 reply without keep-alive counts as asking).
void keepConnection(Exchange& ex, const Request& request, const Route& route,
                    const Headers& headers) {
    if (request.pool == nullptr || !ex.requestWritten || !ex.parser->is_done() ||
        !ex.parser->keep_alive() || ex.buffer.size() != 0 ||
        equalsIgnoreCase(trimBlanks(headers.get("Connection")), "close")) {
        return;
    }
    request.pool->keep(route.poolKey(), std::move(ex.conn));
}

// Hands the head to `onHead` and the body to `sink`, inflating it when asked for.
Result<Response> deliver(Exchange& ex, const Attempt& at, const std::string& url,
                         const Headers& headers, const BodySink& sink, const HeadHandler& onHead) {
    Response response = responseHead(*ex.parser, url);
    const bool inflate =
        acceptsGzip(headers) &&
        equalsIgnoreCase(trimBlanks(response.headers.get("Content-Encoding")), "gzip");
    if (inflate) {
        response.headers.remove("Content-Encoding");
        response.headers.remove("Content-Length");
    }
    if (onHead) {
        if (auto accepted = onHead(response); !accepted) return std::unexpected(accepted.error());
    }
    if (auto streamed = readBody(*ex.conn, at, ex.buffer, *ex.parser, inflate, sink); !streamed)
        return std::unexpected(streamed.error());
    return response;
}

Result<Response> perform(const Request& request, const BodySink& sink, const HeadHandler& onHead) {
    const bool methodHasBody =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    BodySource body;
    if (auto opened = openBody(request, body); !opened) return std::unexpected(opened.error());

    std::string url = request.url;
    Headers headers = request.headers;
    bool sendBody = true;
    for (int redirects = 0;; ++redirects) {
        const Attempt at{titleCase(request.method), url};
        auto route = routeTo(at, url, request);
        if (!route) return std::unexpected(route.error());
        const bool withBody = sendBody && (body.fd >= 0 || body.size > 0 || methodHasBody);
        auto head =
            requestHead(at, request.method, route->url, headers,
                        withBody ? std::optional(body.size) : std::nullopt, route->forwarder());
        if (!head) return std::unexpected(head.error());

        Exchange ex;
        if (auto answered = exchange(ex, at, *route, request, *head, withBody ? &body : nullptr);
            !answered) {
            return std::unexpected(answered.error());
        }
        const auto& message = ex.parser->get();
        if (route->forwarder() != nullptr && message.result_int() == 407) {
            return at.fail(fmt::format("proxy {} refused the request: 407 {}",
                                       route->forwarder()->display(),
                                       std::string(message.reason())));
        }
        auto next = redirectTarget(request, at, route->url, *ex.parser, redirects);
        if (!next) return std::unexpected(next.error());
        if (!*next) {
            auto response = deliver(ex, at, url, headers, sink, onHead);
            if (response) keepConnection(ex, request, *route, headers);
            return response;
        }
        auto nextURL = parseURL(**next);
        if (nextURL && !equalsIgnoreCase(nextURL->host, route->url.host)) {
            // Credentials are for the host they were meant for.
            for (auto name : {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie",
                              "Cookie2", "Host"}) {
                headers.remove(name);
            }
        }
        const unsigned status = message.result_int();
        if (status == 301 || status == 302 || status == 303) sendBody = false;
        url = std::move(**next);
    }
}

}  // namespace

Result<Response> send(const Request& request, const BodySink& sink, const HeadHandler& onHead) {
    try {
        return perform(request, sink, onHead);
    } catch (const std::exception& e) {
        // Asio and OpenSSL report resource exhaustion by throwing; callers expect a value.
        return Attempt{titleCase(request.method), request.url}.fail(e.what());
    }
}

Result<BufferedResponse> fetch(const Request& request) {
    BufferedResponse out;
    auto response = send(request, [&out](std::string_view chunk) -> Result<void> {
        out.body.append(chunk);
        return {};
    });
    if (!response) return std::unexpected(response.error());
    out.response = std::move(*response);
    return out;
}

}  // namespace vesk::net
