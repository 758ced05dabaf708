/*
 * Decides whether a request goes through an HTTP proxy, and which one, from environment variables.
 * proxySettingsFrom reads the http, https and no_proxy values, trying the lower-case name before
 * the upper-case one, and environmentProxySettings caches that result once per process. proxyFor
 * picks the value that matches the target's scheme. It returns no proxy when that value is empty
 * or when bypassesProxy matches the target against the no_proxy list. Otherwise parseProxy turns
 * the value into a host, a port and an optional Basic authorization, and the clear-text
 * credentials are wiped with sodium_memzero once they are encoded.
 */
#include "internal/net/proxy.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/net/url_resolve.h"
#include "internal/util/ascii.h"

namespace vesk::net {

namespace {

// The value of the first variable that is set and not empty, with its name.
std::pair<std::string, std::string> firstSet(const GetEnv& getenv,
                                             std::initializer_list<const char*> names) {
    // Names are tried in the order given, so the first listed wins. An empty value falls through
    // to the next name. When none is set, both strings come back empty.
    for (const char* name : names) {
        const char* v = getenv(name);
        if (v != nullptr && *v != '\0') return {v, name};
    }
    return {};
}

// An IP literal in one canonical text, or nothing for a name.
std::optional<std::string> canonicalIP(std::string_view text) {
    // inet_pton needs a NUL-terminated string, hence the copy. Printing the bytes back gives one
    // text per address, so "0:0::1" becomes "::1" and equal addresses compare equal as strings.
    std::string s(text);
    std::array<unsigned char, 16> bytes{};
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, s.c_str(), bytes.data()) == 1)
        return inet_ntop(AF_INET, bytes.data(), out, sizeof out);
    if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1)
        return inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return std::nullopt;
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view s) {
    // When ']' is missing, the whole text is returned as the host with no port.
    if (s.starts_with('[')) {
        auto close = s.find(']');
        if (close == std::string_view::npos) return {s, {}};
        std::string_view rest = s.substr(close + 1);
        return {s.substr(1, close - 1),
                rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
    auto colon = s.find(':');
    // A second colon marks a bare IPv6 literal such as "::1", which is kept whole with no port;
    // "example.com:8080" splits into "example.com" and "8080".
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
        return {s, {}};
    return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string withoutTrailingDot(std::string s) {
    // Only one trailing dot is removed, so "example.com." compares equal to "example.com".
    if (s.ends_with('.')) s.pop_back();
    return s;
}

// Expects `host` already lower-cased with its trailing dot removed, and `hostIP` set only when the
// host is an IP literal.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<std::string>& hostIP, std::string_view port) {
    auto [name, entryPort] = splitHostPort(entry);
    // An entry with a port applies only to that port; an entry without one applies to every port.
    if (!entryPort.empty() && entryPort != port) return false;
    // An IP host matches only an entry holding the same address; domain-suffix matching never
    // applies to it.
    if (hostIP) {
        auto ip = canonicalIP(name);
        return ip && *ip == *hostIP;
    }
    // With the leading dot dropped, ".example.com" and "example.com" both match the domain itself
    // and its subdomains.
    if (name.starts_with('.')) name.remove_prefix(1);
    std::string domain = withoutTrailingDot(lowerASCII(name));
    if (domain.empty()) return false;
    // The '.' check before the suffix lets "example.com" match "api.example.com" but not
    // "badexample.com".
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two hex digits after it: "%41" gives 'A', while a "%4" at the end fails. The
        // error never quotes the text, which may hold a password.
        int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return fail("invalid escape in the credentials");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Splits at the first colon, so a password may contain colons. With no colon the password is
// empty, and "u" encodes as "u:". For example "u:p" gives "Basic dTpw".
std::string basicAuthorization(std::string_view userinfo) {
    auto colon = userinfo.find(':');
    std::string user(userinfo.substr(0, colon));
    std::string pass(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    std::string plain = user + ":" + pass;
    // The encoded length includes the terminating NUL, which is why the string is trimmed to
    // strlen afterwards.
    std::string encoded(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    // `plain` holds the password in clear text.
    sodium_memzero(plain.data(), plain.size());
    return "Basic " + encoded;
}

}  // namespace

std::string Proxy::display() const {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

ProxySettings proxySettingsFrom(const GetEnv& getenv) {
    ProxySettings s;
    std::tie(s.http, s.httpVariable) = firstSet(getenv, {"http_proxy", "HTTP_PROXY"});
    std::tie(s.https, s.httpsVariable) = firstSet(getenv, {"https_proxy", "HTTPS_PROXY"});
    s.noProxy = firstSet(getenv, {"no_proxy", "NO_PROXY"}).first;
    return s;
}

const ProxySettings& environmentProxySettings() {
    // This local static is built once, on the first call. Changes to the environment after that
    // are not seen.
    static const ProxySettings settings = proxySettingsFrom(::getenv);
    return settings;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
    // The host is normalised once, before any entry is compared: lower-cased, trailing dot
    // removed, and canonicalised if it is an IP literal.
    const std::string name = withoutTrailingDot(lowerASCII(host));
    const auto ip = canonicalIP(name);
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        std::string_view entry = trimBlanks(noProxy.substr(0, comma));
        // The last entry leaves the list empty, which ends the loop. Empty entries, as in ",,",
        // are skipped.
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry == "*") return true;
        if (!entry.empty() && entryMatches(entry, name, ip, port)) return true;
    }
    return false;
}

Result<Proxy> parseProxy(std::string_view value) {
    std::string text(trimBlanks(value));
    if (text.find("://") == std::string::npos) text.insert(0, "http://");
    std::string scheme = lowerASCII(std::string_view(text).substr(0, text.find("://")));
    if (scheme != "http") return failf("unsupported proxy scheme \"{}\"", scheme);
    auto u = parseURL(text);
    // A fixed message is used because parseURL's error would quote the text, credentials included.
    if (!u) return fail("malformed proxy URL");
    Proxy p;
    p.host = u->host;
    // parseURL fills in 80; a proxy without a port is on curl's 1080.
    std::string_view authority = std::string_view(text).substr(scheme.size() + 3);
    // The authority is found again here because the parsed URL does not record whether a port was
    // written.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    bool portGiven = !splitHostPort(authority).second.empty();
    p.port = portGiven ? u->port : "1080";
    if (!u->userinfo.empty()) {
        auto decoded = percentDecode(u->userinfo);
        if (!decoded) return std::unexpected(decoded.error());
        p.authorization = basicAuthorization(*decoded);
        sodium_memzero(decoded->data(), decoded->size());
    }
    return p;
}

Result<std::optional<Proxy>> proxyFor(const ProxySettings& settings, const URL& target) {
    const bool tls = target.scheme == "https";
    const std::string& value = tls ? settings.https : settings.http;
    // The bypass check comes before parsing, so a malformed proxy value does not fail requests
    // that no_proxy exempts.
    if (value.empty() || bypassesProxy(settings.noProxy, target.host, target.port))
        return std::nullopt;
    auto p = parseProxy(value);
    if (!p) {
        const std::string& variable = tls ? settings.httpsVariable : settings.httpVariable;
        // The error names the variable, as in "proxy from HTTPS_PROXY: unsupported proxy scheme
        // \"socks5\"", never its value.
        return failf("proxy from {}: {}", variable, p.error().message());
    }
    return std::optional<Proxy>(std::move(*p));
}

}  // namespace vesk::net
