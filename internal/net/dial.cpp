/*
 * Opens a client connection to a URL before a deadline, either directly (dial) or through an HTTP
 * proxy (dialThroughProxy). dial takes a literal IP as it is or resolves the name on a detached
 * thread. It then tries each address in order through runUntil, keeping the first failure for the
 * report, and for https runs the TLS handshake with one process-wide context. During the handshake
 * a thread-local pointer lets the verify callback record the certificate's names, so
 * certificateProblem can say what the certificate holds. dialThroughProxy reaches the proxy with
 * dial, then for https sends CONNECT, checks the answer and handshakes against the target host.
 */
#include "internal/net/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace vesk::net::detail {

// Lowercases only a leading ASCII capital, so system texts read like Go's errors: "Connection
// refused" becomes "connection refused".
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    const auto address = ep.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
    return fmt::format("{}:{}", address.to_string(), ep.port());
}

namespace {

// Status 0 with no endpoints can happen when every entry is of another family; dial reports that
// as "no such host".
struct Lookup {
    int status = 0;  // getaddrinfo's result
    std::vector<tcp::endpoint> endpoints;
};

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that is abandoned when the
// deadline passes first.
std::optional<Lookup> lookup(const std::string& host, const std::string& port,
                             Clock::time_point deadline) {
    // The caller and the worker share this state through a shared_ptr, and the worker holds copies
    // of host and port. An abandoned worker therefore writes only to memory it co-owns, even after
    // lookup has returned.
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
        // AI_NUMERICSERV makes getaddrinfo take the port as a number and never look up a service
        // name.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        Lookup found;
        found.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        // Testing the status in the loop condition skips the list entirely when getaddrinfo
        // failed.
        for (addrinfo* p = list; found.status == 0 && p != nullptr; p = p->ai_next) {
            if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
            tcp::endpoint ep;
            // Each entry's raw sockaddr is copied as-is, and resize records its true length (IPv4
            // or IPv6).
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
    // The predicate guards against spurious wake-ups. When the deadline passes first, the worker
    // keeps running detached and its result is dropped.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return std::nullopt;
    return std::move(shared->result);
}

// ---- TLS --------------------------------------------------------------------------------------

// What the certificate check saw, so that a failure can say which names the certificate holds.
struct VerifyFailure {
    // Set by the first failing verify call of a handshake, so names are collected at most once
    // even when OpenSSL reports several failures.
    bool seen = false;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipNames;
};

// The handshake runs on the calling thread, so the verify callback finds its record here.
thread_local VerifyFailure* currentVerifyFailure = nullptr;

// Reads the subjectAltName extension. DNS entries are copied as raw bytes, and IP entries are
// turned into text only when they are 4 or 16 bytes long.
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

// Returns OpenSSL's own verdict unchanged; it only records names. Under SSL_VERIFY_PEER a 0 still
// aborts the handshake.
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

}  // namespace

std::string sslReason(const error_code& ec) {
    // Only SSL-category codes are packed OpenSSL errors; every other code, or a code without a
    // reason string, falls back to the lowercased Asio message.
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    return lowerFirst(ec.message());
}

namespace {

// One client context per process, built on the first https dial. It is rebuilt when
// SSL_CERT_FILE or SSL_CERT_DIR change, since the trusted roots are read when it is made.
std::shared_ptr<ssl::context> tlsContext() {
    // Function statics guarded by mu. A rebuild only replaces `cached`: connections keep the old
    // context alive through their own shared_ptr.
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
    // ALPN wire format is a length-prefixed list, here the single entry "http/1.1" of length 8.
    // The `- 1` drops the literal's terminating NUL.
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn - 1);
    cached = ctx;
    cachedKey = std::move(key);
    return ctx;
}

Result<void> handshake(Connection& c, const Attempt& at, const URL& u, bool hostIsIp,
                       Clock::time_point deadline) {
    // The context is stored on the connection before the stream is built on it, so the context
    // outlives the stream.
    c.tlsContext = tlsContext();
    c.tls.emplace(c.socket, *c.tlsContext);
    SSL* native = c.tls->native_handle();
    // SNI carries host names only; an IP literal is not sent.
    if (!hostIsIp) SSL_set_tlsext_host_name(native, u.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // Forbids wildcards inside a label, such as "w*.example.com", from matching.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // With the expected name or IP set here, a mismatch surfaces during the handshake as
    // HOSTNAME_MISMATCH or IP_ADDRESS_MISMATCH.
    int ok = hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
    if (ok != 1) return at.fail(fmt::format("tls: invalid server name \"{}\"", u.host));

    VerifyFailure failure;
    currentVerifyFailure = &failure;
    auto result = runUntil(
        c, deadline, [&](auto done) { c.tls->async_handshake(ssl::stream_base::client, done); });
    // Cleared straight away, so a later handshake on this thread cannot reach this stack record.
    currentVerifyFailure = nullptr;
    if (!result) return at.fail("net/http: TLS handshake timeout");
    if (!*result) return {};
    // The verify result is checked before the error code, so a rejected certificate is reported as
    // such rather than as a generic handshake error.
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) {
        return at.fail("tls: failed to verify certificate: " +
                       certificateProblem(verify, failure, u.host, hostIsIp));
    }
    const error_code& ec = *result;
    // The server closed the connection in the middle of the handshake.
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return at.fail("EOF");
    if (ec.category() == asio::error::get_ssl_category()) {
        auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        // These reasons arise when the first bytes from the server do not form a TLS record.
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG) {
            return at.fail("tls: first record does not look like a TLS handshake");
        }
    }
    return at.fail("tls: " + sslReason(ec));
}

}  // namespace

Result<void> dial(Connection& c, const Attempt& at, const URL& u, Clock::time_point deadline) {
    error_code ec;
    // make_address sets ec when the host is not an IP literal, which selects the lookup path.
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
            // A successful lookup that produced no usable address counts as an unknown host too.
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
        // Closing first gives each address a fresh socket of the right family; close's error on a
        // never-opened socket is overwritten by open.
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
        // Time-out stops the loop: once the deadline has passed, runUntil would fail the remaining
        // addresses at once anyway.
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
    // endpoints is never empty here, and each path that does not connect records a failure, so
    // firstError is set.
    if (connected == nullptr) return at.fail(*firstError);

    // Disabling Nagle's algorithm is best effort; its error is ignored.
    c.socket.set_option(tcp::no_delay(true), ec);
    auto localEndpoint = c.socket.local_endpoint(ec);
    c.local = ec ? std::string("?") : formatEndpoint(localEndpoint);
    c.remote = formatEndpoint(*connected);
    if (u.scheme == "https") return handshake(c, at, u, hostIsIp, deadline);
    return {};
}

namespace {

// Asks the proxy for a tunnel to u and reads its answer, which must be 2xx and nothing more.
Result<void> openTunnel(Connection& c, const Attempt& at, const URL& u, const Proxy& proxy,
                        Clock::time_point deadline) {
    // A colon can only mean an IPv6 literal, which needs brackets in the authority: "[::1]:443".
    const bool v6 = u.host.find(':') != std::string::npos;
    const std::string authority = (v6 ? "[" + u.host + "]" : u.host) + ":" + u.port;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty())
        request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request += "\r\n";
    auto written = runUntil(c, deadline, [&](auto done) {
        asio::async_write(c.socket, asio::buffer(request),
                          [done](error_code ec, std::size_t) mutable { done(ec); });
    });
    if (!written) return at.fail("proxyconnect tcp: i/o timeout");
    if (*written) return at.fail("proxyconnect tcp: write: " + lowerFirst(written->message()));

    std::string answer;
    auto read = runUntil(c, deadline, [&](auto done) {
        // The 16 KiB cap stops a proxy from making the header buffer grow without bound.
        // read_until may read past the blank line, which is checked below.
        asio::async_read_until(c.socket, asio::dynamic_buffer(answer, 16 * 1024), "\r\n\r\n",
                               [done](error_code ec, std::size_t) mutable { done(ec); });
    });
    if (!read) return at.fail("proxyconnect tcp: i/o timeout");
    if (*read) {
        std::string why = *read == asio::error::eof ? "connection closed by the proxy"
                                                    : lowerFirst(read->message());
        return at.fail(fmt::format("proxyconnect tcp: {}: {}", proxy.display(), why));
    }
    // "HTTP/1.1 407 Proxy Authentication Required"
    std::string_view line = std::string_view(answer).substr(0, answer.find("\r\n"));
    auto sp = line.find(' ');
    // status is everything after the first space, e.g. "407 Proxy Authentication Required". It
    // must have at least three characters and start with '2'.
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    if (!line.starts_with("HTTP/") || status.size() < 3 || status[0] != '2') {
        return at.fail(fmt::format("proxy {} refused the tunnel: {}", proxy.display(),
                                   status.empty() ? "malformed answer" : status));
    }
    // Bytes after the header would sit in `answer` rather than reaching the TLS stream, so the
    // tunnel is refused.
    if (answer.size() != answer.find("\r\n\r\n") + 4)
        return at.fail(fmt::format("proxy {} sent data before the tunnel opened", proxy.display()));
    return {};
}

}  // namespace

Result<void> dialThroughProxy(Connection& c, const Attempt& at, const URL& u, const Proxy& proxy,
                              Clock::time_point deadline) {
    const URL proxyURL{"http", proxy.host, proxy.port, "/", ""};
    if (auto reached = dial(c, Attempt{}, proxyURL, deadline); !reached)
        return at.fail("proxyconnect tcp: " + reached.error().message());
    if (u.scheme != "https") return {};
    if (auto tunnel = openTunnel(c, at, u, proxy, deadline); !tunnel) return tunnel;
    error_code ec;
    // Whether the target host is an IP literal decides SNI and the kind of name check, the same as
    // in dial.
    asio::ip::make_address(u.host, ec);
    return handshake(c, at, u, !ec, deadline);
}

}  // namespace vesk::net::detail
