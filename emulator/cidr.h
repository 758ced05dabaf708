// IP addresses and subnets in CIDR form, as network address management checks them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::emulator {

struct IPAddress {
    std::array<uint8_t, 16> bytes{};
    std::size_t size = 0;  // 4 for IPv4, 16 for IPv6

    auto operator<=>(const IPAddress&) const = default;
};

// A dotted IPv4 or a textual IPv6 address, nothing else (no prefix, no zone, no spaces).
std::optional<IPAddress> parseIPAddress(std::string_view text);
std::string formatIPAddress(const IPAddress& ip);

struct Subnet {
    IPAddress network;
    int prefix = 0;

    bool contains(const IPAddress& ip) const;
    // The first and last addresses a host can take (IPv4 leaves out the broadcast address).
    IPAddress firstHost() const;
    IPAddress lastHost() const;
};

// "10.0.0.0/24" or "fd00::/64": prefixes up to /30 (IPv4) or /126 (IPv6), so that a gateway and
// hosts fit, and no host bits set. The error says what is wrong, in words for the caller.
Result<Subnet> parseSubnet(std::string_view text);

}  // namespace vesk::emulator
