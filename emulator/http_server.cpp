/*
 * Serves HTTP/1.1, plain or over TLS, with one thread per connection. The acceptor and a watchdog
 * timer run on the server's io_context on the accept thread. Each accepted socket is released to a
 * raw descriptor and handed to a thread with its own io_context. That thread loops: it reads a
 * request head under a deadline, checks the Host header, wraps the request in an Exchange and
 * dispatches it to the longest matching route prefix. It then completes the response and drains
 * the body so the next request can follow. Connection records are shared by the accept thread, the
 * watchdog, stop() and their own thread; the list is guarded by connsMu and each descriptor by the
 * record's mu.
 */
#include "emulator/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "emulator/host_check.h"
#include "emulator/server_limits.h"
#include "internal/net/websocket_driver.h"
#include "internal/util/ascii.h"

namespace vesk::emulator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

// Bookkeeping of one connection that stop() shares with the connection's thread: stop() shuts
// the socket down to wake a blocked read, but must never touch a descriptor the thread has
// already closed (the number could belong to a new socket by then).
struct Connection {
    using Clock = std::chrono::steady_clock;

    // Joined by reapFinished() once `done` is set, or by stop().
    std::thread thread;
    std::mutex mu;
    // Guarded by mu and set to -1 once the socket is closed, so shutdownBoth() and armReset() act
    // only on a live descriptor.
    int fd = -1;
    // Set as the thread's last step, so reapFinished() joins only threads that are about to end.
    std::atomic<bool> done{false};
    // While the connection waits for a request head: when the watchdog closes it (steady clock,
    // milliseconds; 0 while a handler runs, which may take as long as it needs).
    std::atomic<int64_t> deadlineMs{0};

    // Written by armReset() and read by close(), both under mu; when set, close() skips the
    // orderly shutdown so the zero linger sends RST.
    bool resetOnClose = false;

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }
    void expireIn(std::chrono::milliseconds d) { deadlineMs = nowMs() + d.count(); }
    void noDeadline() { deadlineMs = 0; }
    // Reads the atomic once so the zero check and the comparison see the same value.
    bool expired(int64_t now) const {
        int64_t d = deadlineMs;
        return d != 0 && now >= d;
    }

    // Holding mu keeps close() from closing the descriptor between the check and the call; the
    // shutdown makes the blocked read fail and the thread then closes the socket itself.
    void shutdownBoth() {
        std::lock_guard lock(mu);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // A zero linger time makes the coming close send RST instead of FIN.
    void armReset() {
        std::lock_guard lock(mu);
        if (fd < 0) return;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        resetOnClose = true;
    }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes 'A'; an escape without two hex digits, such as "%4g", is copied as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must exist: in "a%2" (size 3) i is 1, and 1 + 2 < 3 is false.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
    }
    return out;
}

// One request on a connection and its response, written straight to the stream. It holds the
// connection's stream, read buffer and parser, which is what a WebSocket upgrade on the same
// connection needs to take over.
template <class Stream>
class Exchange : public HttpExchange {
  public:
    Exchange(Stream& stream, tcp::socket& socket, asio::io_context& io, beast::flat_buffer& buffer,
             RequestParser& parser, Connection& conn, std::string remote)
        : stream_(stream),
          socket_(socket),
          io_(io),
          buffer_(buffer),
          parser_(parser),
          conn_(conn),
          remote_(std::move(remote)) {
        // The request line and headers are copied once, so the accessors return references to
        // members of this object.
        const auto& req = parser_.get();
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
        for (const auto& f : req)
            headers_.add(std::string(f.name_string()), std::string(f.value()));
        keepAlive_ = req.keep_alive();
    }

    const std::string& method() const override { return method_; }
    const std::string& target() const override { return target_; }
    std::string path() const override {
        // '+' stays a plus in the path: "/a%20b+c?x=1" gives "/a b+c".
        return percentDecode(std::string_view(target_).substr(0, target_.find('?')), false);
    }
    // Names are compared after decoding and the first match wins: "a=1&a=2" gives "1", and a bare
    // "a" gives "".
    std::string query(std::string_view name) const override {
        auto q = target_.find('?');
        if (q == std::string::npos) return "";
        std::string_view rest = std::string_view(target_).substr(q + 1);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            auto eq = pair.find('=');
            if (percentDecode(pair.substr(0, eq), true) != name) continue;
            return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
        }
        return "";
    }
    const net::Headers& headers() const override { return headers_; }
    std::string remoteAddress() const override { return remote_; }

    // With buffer_body the parser writes straight into the caller's buffer. The bytes read are the
    // part of `size` it used up. The loop goes on when a read consumed only framing, such as a
    // chunk header, and produced no body bytes.
    Result<std::size_t> readBody(char* buffer, std::size_t size) override {
        if (aborted_) return fail("read request body: connection closed");
        if (parser_.is_done() || size == 0) return std::size_t{0};
        // "100 Continue" goes out at most once, and only on the first body read before any
        // response head.
        if (!continueSent_ && !headWritten_ &&
            equalsIgnoreCase(headers_.get("Expect"), "100-continue")) {
            continueSent_ = true;
            if (auto r = writeRaw("HTTP/1.1 100 Continue\r\n\r\n"); !r)
                return std::unexpected(r.error());
        }
        while (!parser_.is_done()) {
            parser_.get().body().data = buffer;
            parser_.get().body().size = size;
            beast::error_code ec;
            http::read(stream_, buffer_, parser_, ec);
            // need_buffer only means the caller's buffer is full, which is how a read is meant to
            // stop.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                broken_ = true;
                return failf("read request body: {}", ec.message());
            }
            // With size 16384 and 10000 left unused after the read, 6384 bytes came in.
            std::size_t n = size - parser_.get().body().size;
            if (n > 0) return n;
        }
        return std::size_t{0};
    }

    Result<std::string> readAllBody(std::size_t limit) override {
        std::string body;
        char piece[16384];
        for (;;) {
            auto n = readBody(piece, sizeof piece);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return body;
            // The limit is checked before appending: a body of exactly `limit` bytes passes, and
            // one more byte fails.
            if (body.size() + *n > limit) return failf("request body exceeds {} bytes", limit);
            body.append(piece, *n);
        }
    }

    Result<void> writeHead(int status, const net::Headers& headers) override {
        if (aborted_ || broken_) return fail("write response: connection closed");
        if (headWritten_) return fail("write response: head already sent");
        http::response<http::empty_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(status));
        // Beast gives "<unknown-status>" for codes it has no phrase for, such as 599.
        if (res.reason() == "<unknown-status>") res.reason("Unknown");
        bool hasLength = false;
        for (const auto& h : headers.all()) {
            if (equalsIgnoreCase(h.name, "Content-Length")) {
                uint64_t n = 0;
                // The value must be all digits; remaining_ then holds the bytes still owed, which
                // finish() checks.
                auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
                if (ec != std::errc() || p != h.value.data() + h.value.size())
                    return failf("write response: bad Content-Length \"{}\"", h.value);
                hasLength = true;
                remaining_ = n;
            } else if (equalsIgnoreCase(h.name, "Connection") &&
                       equalsIgnoreCase(h.value, "close")) {
                keepAlive_ = false;
                continue;
            } else if (equalsIgnoreCase(h.name, "Transfer-Encoding")) {
                continue;  // chosen here
            }
            res.insert(h.name, h.value);
        }
        // These responses carry no body, so they are never chunked even without a length.
        bool bodyless = status < 200 || status == 204 || status == 304 || method_ == "HEAD";
        if (!hasLength && !bodyless) {
            res.chunked(true);
            chunked_ = true;
        }
        // A request body the handler left unread is drained afterwards; no need to close.
        res.keep_alive(keepAlive_);
        http::response_serializer<http::empty_body> sr{res};
        beast::error_code ec;
        // Only the head goes out here; body bytes go through write(). headWritten_ is set even on
        // failure, so no second head can follow.
        http::write_header(stream_, sr, ec);
        headWritten_ = true;
        if (ec) {
            broken_ = true;
            return failf("write response: {}", ec.message());
        }
        return {};
    }

    Result<void> write(std::string_view data) override {
        if (!headWritten_) return fail("write response: head not sent");
        if (aborted_ || broken_) return fail("write response: connection closed");
        if (finished_) return fail("write response: already finished");
        // An empty chunk would end a chunked body.
        if (data.empty()) return {};
        if (!chunked_) {
            // The count stops at zero: writing 120 bytes when 100 are owed leaves 0.
            if (remaining_) *remaining_ -= std::min<uint64_t>(*remaining_, data.size());
            return writeRaw(data);
        }
        // A 26-byte piece goes out as "1a\r\n", the data, then "\r\n".
        std::string size = fmt::format("{:x}\r\n", data.size());
        std::array<asio::const_buffer, 3> pieces{asio::buffer(size), asio::buffer(data),
                                                 asio::buffer("\r\n", 2)};
        return writeBuffers(pieces);
    }

    Result<void> finish() override {
        if (!headWritten_) return fail("write response: head not sent");
        // A second finish() does nothing.
        if (finished_) return {};
        finished_ = true;
        if (chunked_) return writeRaw("0\r\n\r\n");
        // A body shorter than its Content-Length leaves the connection out of step.
        if (remaining_ && *remaining_ > 0) keepAlive_ = false;
        return {};
    }

    // Content-Length is always set from the body, so this reply is never chunked; the first
    // failing step's error is returned.
    Result<void> respond(int status, std::string_view contentType, std::string_view body,
                         const net::Headers& extra) override {
        net::Headers h = extra;
        if (!contentType.empty()) h.set("Content-Type", std::string(contentType));
        h.set("Content-Length", std::to_string(body.size()));
        if (auto r = writeHead(status, h); !r) return r;
        if (auto r = write(body); !r) return r;
        return finish();
    }

    // Later reads and writes fail; the connection's own thread still does the close.
    void abort() override {
        aborted_ = true;
        conn_.shutdownBoth();
    }

    // Only arms the reset; usable() turns false, so complete() ends the connection and close()
    // then sends RST.
    void reset() override {
        aborted_ = true;
        conn_.armReset();
    }

    bool headWritten() const override { return headWritten_; }

    bool isWebSocketUpgrade() const override { return beast::websocket::is_upgrade(parser_.get()); }

    Result<std::unique_ptr<net::WebSocket>> upgradeWebSocket() override {
        if (headWritten_ || aborted_ || broken_) return fail("websocket: response already started");
        if (!isWebSocketUpgrade()) {
            (void)respond(400, "text/plain; charset=utf-8", "Bad Request\n", {});
            return fail("websocket: not a WebSocket upgrade request");
        }
        using Driver = net::detail::WsDriver<net::detail::StreamRef<Stream>>;
        auto driver = std::make_unique<Driver>(stream_, socket_, io_);
        beast::error_code ec;
        // accept() answers the upgrade from the request already parsed, so the head is not read
        // again.
        driver->stream().accept(parser_.get(), ec);
        // From here on the connection belongs to the WebSocket.
        headWritten_ = true;
        upgraded_ = true;
        if (ec) return failf("websocket: {}", ec.message());
        std::string local;
        if (auto ep = socket_.local_endpoint(ec); !ec)
            local = ep.address().to_string() + ":" + std::to_string(ep.port());
        driver->start(std::move(local), remote_);
        return std::unique_ptr<net::WebSocket>(std::move(driver));
    }

    bool finished() const { return finished_; }
    // False after abort, reset, a failed read or write, or an upgrade; in each case complete()
    // gives up the connection.
    bool usable() const { return !aborted_ && !broken_ && !upgraded_; }
    bool keepAlive() const { return keepAlive_; }

  private:
    Result<void> writeRaw(std::string_view data) {
        return writeBuffers(asio::buffer(data.data(), data.size()));
    }

    template <class Buffers>
    Result<void> writeBuffers(const Buffers& buffers) {
        beast::error_code ec;
        asio::write(stream_, buffers, ec);
        if (ec) {
            broken_ = true;
            return failf("write response: {}", ec.message());
        }
        return {};
    }

    Stream& stream_;
    tcp::socket& socket_;
    asio::io_context& io_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    Connection& conn_;
    std::string remote_;
    std::string method_;
    std::string target_;
    net::Headers headers_;
    bool keepAlive_ = true;
    bool continueSent_ = false;
    bool headWritten_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool aborted_ = false;
    bool broken_ = false;
    bool upgraded_ = false;
    // Empty unless the handler sent a Content-Length.
    std::optional<uint64_t> remaining_;
};

// These overloads let close() reach the TCP socket under either stream type.
tcp::socket& lowestLayer(tcp::socket& s) {
    return s;
}
tcp::socket& lowestLayer(asio::ssl::stream<tcp::socket>& s) {
    return s.next_layer();
}

// A fixed answer written straight to the stream, after which the connection is closed.
template <class Stream>
void refuse(Stream& stream, std::string_view statusLine, std::string_view body) {
    // Write errors are ignored: the caller closes the connection straight after.
    std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        statusLine, body.size(), body);
    beast::error_code ec;
    asio::write(stream, asio::buffer(reply.data(), reply.size()), ec);
}

}  // namespace

struct HttpServer::Impl {
    HttpServerOptions options;
    ServerLimits limits;
    // Declared first so that it outlives every socket made on it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer watchdog{io};
    std::optional<asio::ssl::context> tls;
    std::vector<std::pair<std::string, HttpHandler>> routes;
    HostPolicy hosts;
    uint16_t port = 0;
    bool listening = false;
    bool started = false;
    std::thread acceptThread;
    std::mutex connsMu;
    std::list<std::unique_ptr<Connection>> conns;

    // Longest prefix wins: with "/" and "/api/" routed, "/api/x" goes to "/api/". An empty prefix
    // matches every path. route() keeps prefixes distinct, so there are no ties.
    const HttpHandler* findRoute(const std::string& path) const {
        const HttpHandler* best = nullptr;
        std::size_t bestLen = 0;
        for (const auto& [prefix, handler] : routes) {
            if (path.starts_with(prefix) && (!best || prefix.size() > bestLen)) {
                best = &handler;
                bestLen = prefix.size();
            }
        }
        return best;
    }

    // Re-arms after every accept, failed ones too; once stop() closed the acceptor the chain ends,
    // which lets io.run() return.
    void acceptNext() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            reapFinished();
            if (!ec) admit(std::move(socket));
            acceptNext();
        });
    }

    // Closes the connections that have waited too long for a request head; their blocked
    // reads fail and their threads end.
    void watch() {
        // A quarter of the shorter timeout, clamped to 10 ms–1 s: 5 s and 60 s give 1250 ms,
        // clamped to 1000 ms. A connection is closed up to about one tick after its deadline.
        auto tick = std::min(limits.headerTimeout, limits.idleTimeout) / 4;
        tick = std::clamp(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        watchdog.expires_after(tick);
        watchdog.async_wait([this](beast::error_code ec) {
            if (ec || !acceptor.is_open()) return;
            const int64_t now = Connection::nowMs();
            {
                std::lock_guard lock(connsMu);
                for (auto& c : conns) {
                    if (!c->expired(now)) continue;
                    // Clearing the deadline first means each expired connection is shut down only
                    // once.
                    c->noDeadline();
                    c->shutdownBoth();
                }
            }
            watch();
        });
    }

    void reapFinished() {
        std::lock_guard lock(connsMu);
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Serves the connection on a thread of its own, or turns it away when the server is full
    // or no thread can be had. Nothing here may throw: it runs inside io.run().
    void admit(tcp::socket socket) {
        beast::error_code ec;
        // Streamed replies go out piece by piece; Nagle would hold small pieces back.
        socket.set_option(tcp::no_delay(true), ec);
        std::string remote;
        if (auto ep = socket.remote_endpoint(ec); !ec)
            remote = ep.address().to_string() + ":" + std::to_string(ep.port());
        // The protocol is taken before release() so the connection's thread can wrap the
        // descriptor as a socket of the same family.
        auto protocol = socket.local_endpoint(ec).protocol();
        // From here on the descriptor is handled by hand; its thread wraps it anew.
        int fd = socket.release(ec);
        if (ec) return;
        std::size_t live = 0;
        {
            std::lock_guard lock(connsMu);
            live = conns.size();
        }
        // Counts the records in conns, which reapFinished() pruned just before admit() was called.
        if (live >= limits.maxConnections) return turnAway(fd);
        try {
            spawn(fd, protocol, remote);
        } catch (const std::exception&) {
            turnAway(fd);
        }
    }

    void turnAway(int fd) {
        // Under TLS a plain-text reply would arrive before any handshake, so the socket is only
        // closed.
        if (!tls) {
            // Best effort: a fresh socket's send buffer takes this without blocking.
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
                "too many connections\n";
            (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    // connsMu is held until c->thread is assigned, so no reaper or stop() sees the record with its
    // thread half set. The record is listed before the thread runs, so stop() can always reach it.
    void spawn(int fd, tcp protocol, const std::string& remote) {
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        // Armed before the thread starts, so the watchdog also covers a stalled TLS handshake.
        conn->expireIn(limits.headerTimeout);
        Connection* c = conn.get();
        std::lock_guard lock(connsMu);
        conns.push_back(std::move(conn));
        try {
            c->thread = std::thread([this, c, fd, protocol, remote] {
                try {
                    run(*c, fd, protocol, remote);
                } catch (const std::exception&) {
                    // The socket closed itself while unwinding; the number is no longer ours.
                    std::lock_guard lock(c->mu);
                    c->fd = -1;
                }
                c->done = true;
            });
        } catch (...) {
            // Drops the record just pushed while the lock is still held; the rethrow makes admit()
            // turn the descriptor away, since nothing has closed it yet.
            conns.pop_back();
            throw;
        }
    }

    void run(Connection& c, int fd, tcp protocol, const std::string& remote) {
        // The connection's own io_context: a WebSocket on it runs its I/O thread there.
        asio::io_context io(1);
        tcp::socket s(io, protocol, fd);
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
            beast::error_code hec;
            stream.handshake(asio::ssl::stream_base::server, hec);
            if (!hec) serve(stream, stream.next_layer(), io, c, remote);
            // Runs whether or not the handshake succeeded.
            close(stream, c);
        } else {
            serve(s, s, io, c, remote);
            close(s, c);
        }
    }

    template <class Stream>
    void close(Stream& stream, Connection& c) {
        std::lock_guard lock(c.mu);
        beast::error_code ec;
        // No TLS close_notify: waiting for the peer's answer could block; every response is
        // delimited, so a plain close loses nothing.
        if (!c.resetOnClose) lowestLayer(stream).shutdown(tcp::socket::shutdown_both, ec);
        lowestLayer(stream).close(ec);
        c.fd = -1;
    }

    // Reads the next request head under the connection's deadline; false when the connection
    // is over (closed, timed out, or answered with 400 for a malformed head).
    template <class Stream>
    bool readHead(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                  Connection& conn) {
        // Bodies are streamed, so no limit; Beast 1.74 rejects every Content-Length body
        // when the limit is boost::none (it compares the length with an empty optional).
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // A head over 64 KiB fails to parse and gets the 400 below.
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        // Cleared once the head has been read or has failed, so a handler's run time is not
        // limited.
        conn.noDeadline();
        if (!ec) return true;
        // Only malformed heads from Beast's HTTP error category get a 400. end_of_stream and
        // partial_message mean the peer closed, and I/O errors leave nothing to answer.
        if (ec.category() == beast::error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            static constexpr std::string_view kBad =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            asio::write(stream, asio::buffer(kBad.data(), kBad.size()), ec);
        }
        return false;
    }

    template <class Stream>
    void dispatch(Exchange<Stream>& ex) {
        try {
            // Routing uses the decoded path; an exception after the head went out leaves the rest
            // to complete().
            if (const HttpHandler* h = findRoute(ex.path()))
                (*h)(ex);
            else
                (void)ex.respond(404, "text/plain; charset=utf-8", "404 page not found\n", {});
        } catch (const std::exception& e) {
            if (ex.headWritten()) return;
            (void)ex.respond(500, "text/plain; charset=utf-8",
                             std::string("internal error: ") + e.what() + "\n", {});
        }
    }

    // Ends the exchange so the connection can carry the next request; false when it cannot.
    template <class Stream>
    bool complete(Exchange<Stream>& ex, RequestParser& parser) {
        // A handler that wrote nothing gets a 500 "no response"; an unfinished response is
        // finished here.
        if (!ex.usable()) return false;
        if (!ex.headWritten())
            (void)ex.respond(500, "text/plain; charset=utf-8", "no response\n", {});
        else if (!ex.finished())
            (void)ex.finish();
        if (!ex.usable() || !ex.keepAlive()) return false;
        // Skip what the handler left of the request body so the next request starts in
        // step; a large remainder is not worth reading.
        char scratch[16384];
        std::size_t drained = 0;
        // At most about 1 MiB is drained: with 3 MiB unread the loop stops, parser.is_done() is
        // false, and the connection closes.
        while (!parser.is_done() && drained < (1u << 20)) {
            auto n = ex.readBody(scratch, sizeof scratch);
            if (!n) return false;
            drained += *n;
        }
        return parser.is_done();
    }

    template <class Stream>
    void serve(Stream& stream, tcp::socket& socket, asio::io_context& io, Connection& conn,
               const std::string& remote) {
        // One buffer serves every request, so bytes read past one head (a pipelined request) stay
        // for the next.
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            // The first request runs under the header timeout armed in spawn(); later waits use
            // the idle timeout.
            if (!first) conn.expireIn(limits.idleTimeout);
            // A Beast parser handles one message, so each request gets a new one.
            RequestParser parser;
            if (!readHead(stream, buffer, parser, conn)) return;
            auto host = parser.get()[http::field::host];
            // Checked before any handler runs; a missing Host header yields an empty value, which
            // parseHostPort() rejects, so it gets a 421.
            if (!hostAllowed(std::string_view(host.data(), host.size()), hosts)) {
                refuse(stream, "421 Misdirected Request",
                       fmt::format("misdirected request: this server does not answer to "
                                   "host \"{}\"\n",
                                   std::string_view(host.data(), host.size())));
                return;
            }
            Exchange<Stream> ex(stream, socket, io, buffer, parser, conn, remote);
            dispatch(ex);
            if (!complete(ex, parser)) return;
        }
    }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

HttpServer::~HttpServer() {
    stop();
}

// Adding a prefix a second time replaces its handler.
void HttpServer::route(std::string prefix, HttpHandler handler) {
    for (auto& r : impl_->routes) {
        if (r.first == prefix) {
            r.second = std::move(handler);
            return;
        }
    }
    impl_->routes.emplace_back(std::move(prefix), std::move(handler));
}

// A second call returns the bound port. Certificate and key must be given together or not at all.
Result<uint16_t> HttpServer::listen() {
    Impl& d = *impl_;
    if (d.listening) return d.port;
    const auto& o = d.options;
    if (o.tlsCertFile.empty() != o.tlsKeyFile.empty())
        return fail("TLS needs both a certificate and a key");
    beast::error_code ec;
    if (!o.tlsCertFile.empty()) {
        d.tls.emplace(asio::ssl::context::tls_server);
        // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused.
        d.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
        d.tls->use_certificate_chain_file(o.tlsCertFile, ec);
        if (ec) return failf("load TLS certificate {}: {}", o.tlsCertFile, ec.message());
        d.tls->use_private_key_file(o.tlsKeyFile, asio::ssl::context::pem, ec);
        if (ec) return failf("load TLS key {}: {}", o.tlsKeyFile, ec.message());
    }
    tcp::resolver resolver(d.io);
    // The port is taken as a number, and the first resolved address is the one bound.
    auto results = resolver.resolve(o.host, std::to_string(o.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        return failf("listen on {}:{}: {}", o.host, o.port,
                     ec ? ec.message() : std::string("no address"));
    tcp::endpoint ep = results.begin()->endpoint();
    d.acceptor.open(ep.protocol(), ec);
    if (!ec) d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(ep, ec);
    if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        d.acceptor.close(ignored);
        return failf("listen on {}:{}: {}", o.host, o.port, ec.message());
    }
    // With port 0 requested this is the port the system picked.
    d.port = d.acceptor.local_endpoint(ec).port();
    d.limits = serverLimits();
    d.hosts =
        HostPolicy{o.host, d.port, static_cast<uint16_t>(d.tls ? 443 : 80), d.limits.publicHosts};
    d.listening = true;
    return d.port;
}

Result<uint16_t> HttpServer::start() {
    Impl& d = *impl_;
    if (d.started) return d.port;
    if (auto r = listen(); !r) return r;
    d.started = true;
    // The accept and watchdog chains are queued before io.run(), so run() has work and does not
    // return at once.
    d.acceptNext();
    d.watch();
    // Captures the Impl by reference; the destructor calls stop(), which joins this thread before
    // the Impl goes away.
    d.acceptThread = std::thread([&d] { d.io.run(); });
    return d.port;
}

void HttpServer::stop() {
    Impl& d = *impl_;
    if (d.started) {
        // Closing the acceptor and cancelling the timer on the io thread ends both chains; with no
        // work left, run() returns and the join completes.
        asio::post(d.io, [&d] {
            beast::error_code ec;
            d.acceptor.close(ec);
            d.watchdog.cancel();
        });
        d.acceptThread.join();
        d.started = false;
    } else if (d.listening) {
        beast::error_code ec;
        d.acceptor.close(ec);
    }
    d.listening = false;
    // The list is emptied under the lock; the records are destroyed when this local goes away,
    // after every join.
    std::list<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard lock(d.connsMu);
        conns.swap(d.conns);
    }
    // Every connection is woken first and joined afterwards, so their threads wind down in
    // parallel.
    for (auto& c : conns)
        c->shutdownBoth();
    for (auto& c : conns)
        c->thread.join();
}

std::string HttpServer::baseURL() const {
    const Impl& d = *impl_;
    std::string host = d.options.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}", d.tls ? "https" : "http", host, d.port);
}

uint16_t HttpServer::port() const {
    return impl_->port;
}

}  // namespace vesk::emulator
