// URL helpers shared by the HTTP client's sources; private to internal/net.
#pragma once

#include <string>
#include <string_view>

#include "internal/net/http_client.h"

namespace vesk::net {

// "host[:port]" as it belongs in a Host header: IPv6 literals in brackets, default ports left out.
std::string hostPort(const URL& url);

// The absolute URL a Location header points to, resolved against the URL it came from.
std::string resolveReference(const URL& base, std::string_view location);

}  // namespace vesk::net
