// Which names the server answers to. A loopback server is still reachable from a web page in
// the developer's browser when the page's own name is made to resolve to 127.0.0.1 (DNS
// rebinding); the Host header then carries the page's name, which is what gets it refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::emulator {

struct HostPolicy {
    std::string listenHost;  // as bound: an address, "localhost", or a wildcard (0.0.0.0, ::)
    uint16_t port = 0;
    uint16_t defaultPort = 80;  // the port a Host header without one means (443 with TLS)
    // Further names: "NAME" (any port) or "NAME:PORT", "[V6]:PORT".
    std::vector<std::string> extra;
};

// Whether a Host header value names this server: the listen address, "localhost" or a loopback
// address with the listen port; with a wildcard listen address, any address literal with the
// listen port; or one of `extra`. Names compare without regard to ASCII case.
bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy);

}  // namespace vesk::emulator
