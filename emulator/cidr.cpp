/*
 * Parses and formats IPv4 and IPv6 addresses, held as 4 or 16 bytes in network order, and does
 * arithmetic on them. withHostBits clears or sets every bit past a prefix, and step adds or
 * subtracts one with carry. Subnet's members and parseSubnet are built from these two helpers.
 */
#include "emulator/cidr.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace vesk::emulator {

namespace {

// Works byte by byte: bits before the prefix are kept and the rest cleared or set. For prefix 20
// the third byte (bits 16 to 23) keeps 4 bits, so its mask is 0xF0, and the fourth byte keeps
// none.
IPAddress withHostBits(IPAddress ip, int prefix, bool set) {
    for (std::size_t i = 0; i < ip.size; ++i) {
        const int bitsBefore = static_cast<int>(i) * 8;
        int keep = prefix - bitsBefore;
        // A byte lying wholly inside the prefix is left alone.
        if (keep >= 8) continue;
        uint8_t mask = keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
        ip.bytes[i] = set ? static_cast<uint8_t>(ip.bytes[i] | ~mask)
                          : static_cast<uint8_t>(ip.bytes[i] & mask);
    }
    return ip;
}

IPAddress step(IPAddress ip, int delta) {
    for (std::size_t i = ip.size; i-- > 0;) {
        int v = ip.bytes[i] + delta;
        ip.bytes[i] = static_cast<uint8_t>(v & 0xff);
        if (v >= 0 && v <= 0xff) break;
        delta = v < 0 ? -1 : 1;
    }
    return ip;
}

}  // namespace

std::optional<IPAddress> parseIPAddress(std::string_view text) {
    // inet_pton needs a NUL-terminated copy.
    if (text.empty() || text.size() > 45) return std::nullopt;
    std::string s(text);
    IPAddress ip;
    if (s.find(':') == std::string::npos) {
        if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        ip.size = 4;
    } else {
        if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        ip.size = 16;
    }
    return ip;
}

std::string formatIPAddress(const IPAddress& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ip.size == 4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
    return buf;
}

bool Subnet::contains(const IPAddress& ip) const {
    // An address of the other family is never contained; otherwise clearing its host bits must
    // give exactly the network.
    return ip.size == network.size && withHostBits(ip, prefix, false) == network;
}

IPAddress Subnet::firstHost() const {
    return step(network, 1);
}

IPAddress Subnet::lastHost() const {
    IPAddress last = withHostBits(network, prefix, true);
    return network.size == 4 ? step(last, -1) : last;
}

Result<Subnet> parseSubnet(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return failf("subnet {} is not in CIDR form (address/prefix)", text);
    auto ip = parseIPAddress(text.substr(0, slash));
    std::string_view prefixText = text.substr(slash + 1);
    int prefix = -1;
    auto [end, ec] =
        std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    // Rejects an address that does not parse, an empty or negative prefix, trailing text as in
    // "/24x", and a prefix longer than the address has bits.
    if (!ip || prefixText.empty() || ec != std::errc() ||
        end != prefixText.data() + prefixText.size() || prefix < 0 ||
        prefix > static_cast<int>(ip->size) * 8)
        return failf("subnet {} is not in CIDR form (address/prefix)", text);
    // A /30 leaves four addresses (network, two hosts, broadcast), and /126 also leaves four.
    const int maxPrefix = ip->size == 4 ? 30 : 126;
    if (prefix > maxPrefix)
        return failf("subnet {} is too small: use a prefix of /{} or shorter", text, maxPrefix);
    Subnet net{withHostBits(*ip, prefix, false), prefix};
    if (net.network != *ip)
        return failf("subnet {} has host bits set (the network is {}/{})", text,
                     formatIPAddress(net.network), prefix);
    return net;
}

}  // namespace vesk::emulator
