/*
 * Splits the Host header and every policy name the same way into a lower-cased name and an
 * optional port, then matches them. `hostAllowed` tries the `extra` names first, each at its own
 * port or at any port. Otherwise the port must be the listen port and the name must be the listen
 * host, "localhost", or a loopback literal. With a wildcard listen address, any address literal at
 * the listen port is also accepted.
 */
#include "emulator/host_check.h"
#include "internal/util/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vesk::emulator {

namespace {

struct HostPort {
    std::string name;  // lower-case, IPv6 without brackets
    std::optional<uint16_t> port;
};

// The whole text must be digits: "80x" stops `end` early, "" and "+80" fail in from_chars, and
// "65536" fails the range check.
std::optional<uint16_t> parsePort(std::string_view text) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(n);
}

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt for anything else (a bare IPv6 address,
// an empty name, a bad port).
std::optional<HostPort> parseHostPort(std::string_view text) {
    HostPort out;
    std::string_view rest;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.name = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        // A second colon means an unbracketed IPv6 literal such as "::1", which is refused.
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        out.name = std::string(text.substr(0, colon));
        // rest keeps its colon so both branches share the check below; "host:" leaves ":" and the
        // empty port fails.
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (out.name.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        out.port = parsePort(rest.substr(1));
        if (!out.port) return std::nullopt;
    }
    out.name = lowerASCII(out.name);
    return out;
}

enum class Literal { None, Loopback, Other };

Literal literalKind(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127 ? Literal::Loopback : Literal::Other;
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ? Literal::Loopback : Literal::Other;
    return Literal::None;
}

}  // namespace

bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy) {
    auto host = parseHostPort(hostHeader);
    if (!host) return false;
    const uint16_t port = host->port.value_or(policy.defaultPort);
    // Extra names skip the listen-port rule; an entry that does not parse is ignored.
    for (const auto& e : policy.extra) {
        auto allowed = parseHostPort(e);
        if (allowed && allowed->name == host->name && (!allowed->port || *allowed->port == port))
            return true;
    }
    if (port != policy.port) return false;
    auto listen = parseHostPort(policy.listenHost);
    if (listen && listen->name == host->name) return true;
    if (host->name == "localhost") return true;
    const Literal kind = literalKind(host->name);
    if (kind == Literal::Loopback) return true;
    // A name can be pointed anywhere; an address literal cannot be rebound.
    const bool wildcard = policy.listenHost == "0.0.0.0" || policy.listenHost == "::";
    // A DNS name (kind None) that got this far is refused even with a wildcard listen address.
    return wildcard && kind == Literal::Other;
}

}  // namespace vesk::emulator
