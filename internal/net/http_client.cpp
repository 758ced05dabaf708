// The HTTP/1.1 client. This is the only translation unit that includes Asio and Beast: the header
// stays free of them so that the rest of the program compiles (and starts) without their cost.
#include "internal/net/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
#include "internal/net/url_resolve.h"

namespace vesk::net {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Parser = http::response_parser<http::buffer_body>;

// Pieces of request and response bodies move in buffers of this size, so memory stays flat.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 1 << 20;

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string titleCase(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out(method);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    const auto address = ep.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
    return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One request on its way; failures read `Get "URL": what went wrong`, like Go's url.Error.
struct Attempt {
    std::string op;
    std::string url;

    Error error(std::string_view what) const {
        Error e(fmt::format("{} \"{}\": {}", op, url, what));
        e.withKind("transport");
        return e;
    }
    std::unexpected<Error> fail(std::string_view what) const {
        return std::unexpected(error(what));
    }
};

Error ioError(std::string_view op, const std::string& path, int err) {
    Error e(fmt::format("{} {}: {}", op, path, errnoText(err)));
    e.withKind(err == ENOENT ? "enoent" : "io");
    return e;
}

// ---- Connections ------------------------------------------------------------------------------

// A connection, plain or TLS, offering the synchronous stream interface that Beast and
// asio::write expect. The io_context is private to it: only the dial runs asynchronously.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        std::size_t n = tls ? tls->read_some(buffers, ec) : socket.read_some(buffers, ec);
        // A TLS peer closing without close_notify: the HTTP framing decides whether data is
        // missing.
        if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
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
        return tls ? tls->write_some(buffers, ec) : socket.write_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Destroyed bottom-up: the TLS stream before its context and socket, the socket before io.
    asio::io_context io{1};
    tcp::socket socket{io};
    std::shared_ptr<ssl::context> tlsContext;
    std::optional<ssl::stream<tcp::socket&>> tls;
    std::string local;  // "ip:port" of both ends, for error messages
    std::string remote;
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

struct Lookup {
    int status = 0;  // getaddrinfo's result
    std::vector<tcp::endpoint> endpoints;
};

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that is abandoned when the
// deadline passes first.
std::optional<Lookup> lookup(const std::string& host, const std::string& port,
                             Clock::time_point deadline) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Lookup result;
    };
    auto shared = std::make_shared<Shared>();
    auto work = [shared, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        Lookup found;
        found.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        for (addrinfo* p = list; found.status == 0 && p != nullptr; p = p->ai_next) {
            if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
            tcp::endpoint ep;
            std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
            ep.resize(p->ai_addrlen);
            found.endpoints.push_back(ep);
        }
        if (list != nullptr) ::freeaddrinfo(list);
        std::lock_guard lock(shared->mu);
        shared->result = std::move(found);
        shared->done = true;
        shared->cv.notify_one();
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();  // no thread to spare: resolve without a deadline rather than not at all
    }
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return std::nullopt;
    return std::move(shared->result);
}

// ---- TLS --------------------------------------------------------------------------------------

// What the certificate check saw, so that a failure can say which names the certificate holds.
struct VerifyFailure {
    bool seen = false;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipNames;
};

// The handshake runs on the calling thread, so the verify callback finds its record here.
thread_local VerifyFailure* currentVerifyFailure = nullptr;

void collectNames(X509* cert, VerifyFailure& out) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const auto* s = name->d.dNSName;
            out.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      static_cast<size_t>(ASN1_STRING_length(s)));
        } else if (name->type == GEN_IPADD) {
            const auto* s = name->d.iPAddress;
            int len = ASN1_STRING_length(s);
            char text[INET6_ADDRSTRLEN] = {};
            int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
            if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) {
                out.ipNames.emplace_back(text);
            }
        }
    }
    GENERAL_NAMES_free(names);
}

int onVerify(int preverified, X509_STORE_CTX* store) {
    VerifyFailure* failure = currentVerifyFailure;
    if (preverified == 0 && failure != nullptr && !failure->seen) {
        failure->seen = true;
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) collectNames(leaf, *failure);
    }
    return preverified;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

std::string certificateProblem(long code, const VerifyFailure& failure, const std::string& host,
                               bool hostIsIp) {
    switch (code) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "x509: certificate signed by unknown authority";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "x509: certificate has expired or is not yet valid";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            const auto& names = hostIsIp ? failure.ipNames : failure.dnsNames;
            if (hostIsIp && names.empty()) {
                return fmt::format(
                    "x509: cannot validate certificate for {} because it doesn't contain any IP "
                    "SANs",
                    host);
            }
            if (names.empty()) {
                return fmt::format(
                    "x509: certificate is not valid for any names, but wanted to match {}", host);
            }
            return fmt::format("x509: certificate is valid for {}, not {}", joinNames(names), host);
        }
        default:
            return std::string("x509: ") + X509_verify_cert_error_string(code);
    }
}

// OpenSSL's reason text ("wrong version number") rather than Asio's decorated one.
std::string sslReason(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    return lowerFirst(ec.message());
}

// One client context per process, built on the first https dial. It is rebuilt when
// SSL_CERT_FILE or SSL_CERT_DIR change, since the trusted roots are read when it is made.
std::shared_ptr<ssl::context> tlsContext() {
    static std::mutex mu;
    static std::shared_ptr<ssl::context> cached;
    static std::string cachedKey;
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v == nullptr ? "" : v);
    };
    std::string key = env("SSL_CERT_FILE") + '\n' + env("SSL_CERT_DIR");
    std::lock_guard lock(mu);
    if (cached && key == cachedKey) return cached;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, &onVerify);
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn - 1);
    cached = ctx;
    cachedKey = std::move(key);
    return ctx;
}

Result<void> handshake(Connection& c, const Attempt& at, const URL& u, bool hostIsIp,
                       Clock::time_point deadline) {
    c.tlsContext = tlsContext();
    c.tls.emplace(c.socket, *c.tlsContext);
    SSL* native = c.tls->native_handle();
    if (!hostIsIp) SSL_set_tlsext_host_name(native, u.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
    if (ok != 1) return at.fail(fmt::format("tls: invalid server name \"{}\"", u.host));

    VerifyFailure failure;
    currentVerifyFailure = &failure;
    auto result = runUntil(
        c, deadline, [&](auto done) { c.tls->async_handshake(ssl::stream_base::client, done); });
    currentVerifyFailure = nullptr;
    if (!result) return at.fail("net/http: TLS handshake timeout");
    if (!*result) return {};
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) {
        return at.fail("tls: failed to verify certificate: " +
                       certificateProblem(verify, failure, u.host, hostIsIp));
    }
    const error_code& ec = *result;
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return at.fail("EOF");
    if (ec.category() == asio::error::get_ssl_category()) {
        auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG) {
            return at.fail("tls: first record does not look like a TLS handshake");
        }
    }
    return at.fail("tls: " + sslReason(ec));
}

// Resolves, connects and (for https) completes the TLS handshake, all before `deadline`.
Result<void> dial(Connection& c, const Attempt& at, const URL& u, Clock::time_point deadline) {
    error_code ec;
    const auto literal = asio::ip::make_address(u.host, ec);
    const bool hostIsIp = !ec;
    const auto port = static_cast<unsigned short>(std::stoul(u.port));

    std::vector<tcp::endpoint> endpoints;
    if (hostIsIp) {
        endpoints.emplace_back(literal, port);
    } else {
        auto found = lookup(u.host, u.port, deadline);
        if (!found) return at.fail(fmt::format("dial tcp: lookup {}: i/o timeout", u.host));
        if (found->status != 0 || found->endpoints.empty()) {
            bool unknown =
                found->status == 0 || found->status == EAI_NONAME || found->status == EAI_NODATA;
            std::string why = unknown ? "no such host" : lowerFirst(gai_strerror(found->status));
            return at.fail(fmt::format("dial tcp: lookup {}: {}", u.host, why));
        }
        endpoints = std::move(found->endpoints);
    }

    // Addresses are tried in order; like Go, the first failure is the one reported.
    std::optional<std::string> firstError;
    const tcp::endpoint* connected = nullptr;
    for (const auto& ep : endpoints) {
        c.socket.close(ec);
        c.socket.open(ep.protocol(), ec);
        if (ec) {
            if (!firstError) {
                firstError = fmt::format("dial tcp {}: socket: {}", formatEndpoint(ep),
                                         lowerFirst(ec.message()));
            }
            continue;
        }
        auto result = runUntil(c, deadline, [&](auto done) { c.socket.async_connect(ep, done); });
        if (!result) {
            if (!firstError)
                firstError = fmt::format("dial tcp {}: i/o timeout", formatEndpoint(ep));
            break;
        }
        if (*result) {
            if (!firstError) {
                firstError = fmt::format("dial tcp {}: connect: {}", formatEndpoint(ep),
                                         lowerFirst(result->message()));
            }
            continue;
        }
        connected = &ep;
        break;
    }
    if (connected == nullptr) return at.fail(*firstError);

    c.socket.set_option(tcp::no_delay(true), ec);
    auto localEndpoint = c.socket.local_endpoint(ec);
    c.local = ec ? std::string("?") : formatEndpoint(localEndpoint);
    c.remote = formatEndpoint(*connected);
    if (u.scheme == "https") return handshake(c, at, u, hostIsIp, deadline);
    return {};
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

Result<std::string> requestHead(const Attempt& at, const std::string& method, const URL& u,
                                const Headers& headers, std::optional<std::uint64_t> length) {
    if (!isToken(method)) return at.fail(fmt::format("net/http: invalid method \"{}\"", method));
    std::string head;
    head.reserve(512);
    auto line = [&head](std::string_view name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    head.append(method).append(" ").append(u.target).append(" HTTP/1.1\r\n");
    std::string host = headers.has("Host") ? headers.get("Host") : hostPort(u);
    if (!isFieldValue(host)) return at.fail("net/http: invalid Host header");
    line("Host", host);
    if (!headers.has("User-Agent")) line("User-Agent", defaultUserAgent());
    for (const auto& h : headers.all()) {
        // Framing is ours to set: it must match what is actually sent.
        if (equalsIgnoreCase(h.name, "Host") || equalsIgnoreCase(h.name, "Content-Length") ||
            equalsIgnoreCase(h.name, "Transfer-Encoding")) {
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

    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    ~BodySource() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes head and body. `peerGone` tells the caller that the server closed the connection, in
// which case it may well have answered already (a 413 or 403 sent before reading the body).
Result<void> writeRequest(Connection& c, const Attempt& at, std::string& head,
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
            head.append(bytes);
            asio::write(c, asio::buffer(head), ec);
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

Result<void> readHeader(Connection& c, const Attempt& at, boost::beast::flat_buffer& buffer,
                        std::optional<Parser>& parser, bool isHead) {
    for (;;) {
        parser.emplace();
        // No limit on the body. (Boost 1.74 compares lengths against an empty optional as if it
        // were smaller than any number, so "none" would reject every sized body.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->header_limit(kHeaderLimit);
        if (isHead) parser->skip(true);
        error_code ec;
        http::read_header(c, buffer, *parser, ec);
        if (ec) return at.fail(describeRead(c, ec));
        const unsigned status = parser->get().result_int();
        // Interim answers (100 Continue, 103 Early Hints) come before the real one.
        if (status < 100 || status >= 200 || status == 101) return {};
    }
}

// Streams gzip-encoded pieces through zlib into the sink.
class GzipInflater {
  public:
    explicit GzipInflater(const Attempt& at) : at_(at) {}
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;
    ~GzipInflater() {
        if (started_) inflateEnd(&z_);
    }

    Result<void> feed(std::string_view in, const BodySink& sink) {
        if (!started_) {
            if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return at_.fail("gzip: out of memory");
            started_ = true;
            out_.reset(new char[kPiece]);
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        bool outputFull = false;
        // zlib may hold output back when the buffer fills, hence another round with no input.
        while (z_.avail_in > 0 || outputFull) {
            if (ended_) {
                // Another gzip member follows the one that ended (concatenated streams).
                inflateReset(&z_);
                ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(out_.get());
            z_.avail_out = static_cast<uInt>(kPiece);
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return at_.fail(std::string("gzip: ") +
                                (z_.msg != nullptr ? z_.msg : "corrupt compressed data"));
            }
            size_t produced = kPiece - z_.avail_out;
            outputFull = z_.avail_out == 0;
            if (produced > 0) {
                if (auto r = sink(std::string_view(out_.get(), produced)); !r) return r;
            }
            if (rc == Z_STREAM_END) {
                ended_ = true;
                outputFull = false;
            } else if (rc == Z_BUF_ERROR) {
                break;  // needs more input
            }
        }
        return {};
    }

    // An empty body is fine (nothing was compressed); a stream that stops midway is not.
    Result<void> finish() const {
        if (started_ && !ended_) return at_.fail("unexpected EOF");
        return {};
    }

  private:
    const Attempt& at_;
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
    std::unique_ptr<char[]> out_;
};

Result<void> readBody(Connection& c, const Attempt& at, boost::beast::flat_buffer& buffer,
                      Parser& parser, bool inflate, const BodySink& sink) {
    std::unique_ptr<char[]> piece(new char[kPiece]);
    std::optional<GzipInflater> gzip;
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
            if (equalsIgnoreCase(trim(item.substr(0, item.find(';'))), "gzip")) return true;
        }
    }
    return false;
}

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Response> perform(const Request& request, const BodySink& sink, const HeadHandler& onHead) {
    const std::string op = titleCase(request.method);
    const bool isGet = request.method == "GET";
    const bool isHead = request.method == "HEAD";
    const bool methodHasBody =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";

    BodySource body;
    if (!request.bodyFile.empty()) {
        body.path = request.bodyFile;
        body.fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (body.fd < 0) return std::unexpected(ioError("open", body.path, errno));
        struct stat st {};
        if (::fstat(body.fd, &st) != 0) return std::unexpected(ioError("stat", body.path, errno));
        body.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        body.bytes = &request.body;
        body.size = request.body.size();
    }

    std::string url = request.url;
    Headers headers = request.headers;
    bool sendBody = true;
    for (int redirects = 0;; ++redirects) {
        const Attempt at{op, url};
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

        const bool withBody = sendBody && (body.fd >= 0 || body.size > 0 || methodHasBody);
        auto head = requestHead(at, request.method, *u, headers,
                                withBody ? std::optional(body.size) : std::nullopt);
        if (!head) return std::unexpected(head.error());

        Connection conn;
        if (auto dialed = dial(conn, at, *u, Clock::now() + request.dialTimeout); !dialed) {
            return std::unexpected(dialed.error());
        }
        bool peerGone = false;
        auto written = writeRequest(conn, at, *head, withBody ? &body : nullptr, peerGone);
        if (!written && !peerGone) return std::unexpected(written.error());

        // Beast reads as much as the buffer has room for (at least 512 bytes): room for a whole
        // piece keeps the number of reads, and of sink calls, low.
        boost::beast::flat_buffer buffer;
        buffer.reserve(kPiece);
        std::optional<Parser> parser;
        if (auto header = readHeader(conn, at, buffer, parser, isHead); !header) {
            return std::unexpected(written ? header.error() : written.error());
        }
        auto& message = parser->get();
        const unsigned status = message.result_int();

        // maxRedirects 0 hands redirects back to the caller untouched.
        std::string location(message[http::field::location]);
        if (isGet && request.maxRedirects > 0 && isRedirect(status) && !location.empty()) {
            if (redirects >= request.maxRedirects) {
                return at.fail(fmt::format("stopped after {} redirects", redirects));
            }
            std::string next = resolveReference(*u, location);
            auto nextURL = parseURL(next);
            if (nextURL && !equalsIgnoreCase(nextURL->host, u->host)) {
                // Credentials are for the host they were meant for.
                for (auto name : {"Authorization", "Proxy-Authorization", "Www-Authenticate",
                                  "Cookie", "Cookie2", "Host"}) {
                    headers.remove(name);
                }
            }
            if (status == 301 || status == 302 || status == 303) sendBody = false;
            url = std::move(next);
            continue;
        }

        Response response;
        response.status = static_cast<int>(status);
        response.reason = std::string(message.reason());
        for (const auto& field : message) {
            response.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        response.finalURL = url;
        const bool inflate =
            acceptsGzip(headers) &&
            equalsIgnoreCase(trim(response.headers.get("Content-Encoding")), "gzip");
        if (inflate) {
            response.headers.remove("Content-Encoding");
            response.headers.remove("Content-Length");
        }
        if (onHead) {
            if (auto accepted = onHead(response); !accepted)
                return std::unexpected(accepted.error());
        }
        if (auto streamed = readBody(conn, at, buffer, *parser, inflate, sink); !streamed) {
            return std::unexpected(streamed.error());
        }
        return response;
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
