// Which HTTP proxy a request goes through, read from the environment the way curl reads it:
// https_proxy/HTTPS_PROXY for https URLs, http_proxy/HTTP_PROXY for http URLs, and
// no_proxy/NO_PROXY for the hosts that go direct; the lower-case name wins, an empty value is
// unset. Free of Asio, like http_client.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::net {

struct Proxy {
    std::string host;  // without brackets for IPv6 literals
    std::string port;
    // "Basic ..." when the proxy URL carried credentials. Never part of a message.
    std::string authorization;

    // "http://host:port": how messages name the proxy, without its credentials.
    std::string display() const;
};

struct ProxySettings {
    std::string http;  // the variables' values
    std::string https;
    std::string noProxy;
    std::string httpVariable;  // the names they came from, for messages
    std::string httpsVariable;
};

using GetEnv = std::function<const char*(const char*)>;
ProxySettings proxySettingsFrom(const GetEnv& getenv);
// This process's settings, read once.
const ProxySettings& environmentProxySettings();

// Whether `noProxy` (a comma list of host names, domain suffixes with or without a leading dot,
// IP literals, each with an optional ":port", or "*") sends host:port direct.
bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// "[user[:password]@]host[:port]" with an optional "http://" in front; the port defaults to
// 1080, as in curl. Messages never repeat the value, which may hold a password.
Result<Proxy> parseProxy(std::string_view value);

// The proxy for a request to `target`: none when no variable applies or NO_PROXY exempts it.
Result<std::optional<Proxy>> proxyFor(const ProxySettings& settings, const URL& target);

}  // namespace vesk::net
