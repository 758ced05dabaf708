/*
 * Tests proxy selection. bypassesProxy matches a host and port against a NO_PROXY list. proxyFor
 * applies settings read through a lookup callback to a parsed URL. parseProxy splits a proxy URL
 * into a display form and a Basic authorization value.
 */
#include "internal/net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vesk::net {
namespace {

TEST(Proxy, NoProxyEntries) {
    struct Case {
        const char* noProxy;
        const char* host;
        const char* port;
        bool direct;
    };
    // Entries match a domain or any subdomain on a label boundary, with or without a leading dot,
    // ignoring case and a trailing dot. An entry with a port matches only that port, and IPv6
    // entries compare as addresses. Names are never resolved, so localhost does not cover
    // 127.0.0.1.
    const Case cases[] = {
        {"", "api.example.com", "443", false},
        {"*", "anything.at.all", "443", true},
        {"example.com", "example.com", "443", true},
        {"example.com", "api.example.com", "443", true},
        {"example.com", "badexample.com", "443", false},
        {".example.com", "api.example.com", "443", true},
        {".example.com", "example.com", "443", true},
        {"EXAMPLE.com.", "Api.Example.COM", "443", true},
        {"other.org, example.com", "example.com", "80", true},
        {"other.org,,", "example.com", "80", false},
        {"example.com:8443", "example.com", "8443", true},
        {"example.com:8443", "example.com", "443", false},
        {"127.0.0.1", "127.0.0.1", "8080", true},
        {"127.0.0.1", "127.0.0.10", "8080", false},
        {"::1", "::1", "443", true},
        {"[0:0::1]:443", "::1", "443", true},
        {"[::1]:443", "::1", "80", false},
        {"1.example.com", "127.0.0.1", "80", false},
        {"localhost", "127.0.0.1", "80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypassesProxy(c.noProxy, c.host, c.port), c.direct)
            << c.noProxy << " / " << c.host << ":" << c.port;
}

TEST(Proxy, WhichVariableAndWhichProxy) {
    std::map<std::string, std::string> env = {{"HTTPS_PROXY", "http://upper:3128"},
                                              {"https_proxy", "lower:8080"},
                                              {"HTTP_PROXY", "http://plain"},
                                              {"http_proxy", ""},
                                              {"NO_PROXY", "internal.example"}};
    // A variable missing from the map yields nullptr, which keeps an unset variable apart from one
    // set to an empty string.
    auto settings = proxySettingsFrom([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });

    auto https = proxyFor(settings, *parseURL("https://api.example.com/x"));
    ASSERT_TRUE(https && *https);
    EXPECT_EQ((*https)->display(), "http://lower:8080");  // lower case wins

    // An empty lower-case value counts as unset; no port means curl's 1080.
    auto plain = proxyFor(settings, *parseURL("http://api.example.com/x"));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->display(), "http://plain:1080");

    auto exempt = proxyFor(settings, *parseURL("https://internal.example/x"));
    ASSERT_TRUE(exempt);
    // The outer result holds but the inner value is empty: the host is listed in NO_PROXY and is
    // reached directly.
    EXPECT_FALSE(*exempt);
}

TEST(Proxy, CredentialsBecomeAHeaderAndStayOutOfMessages) {
    // The credentials are percent-decoded before encoding, while the display form keeps the IPv6
    // brackets and drops both the credentials and the path.
    auto p = parseProxy("http://us%40er:p%3Ass@[::1]:3128/ignored");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->display(), "http://[::1]:3128");
    // base64("us@er:p:ss")
    EXPECT_EQ(p->authorization, "Basic dXNAZXI6cDpzcw==");

    for (const char* bad :
         {"socks5://u:secret@h:1", "http://u:secret%zz@h:1", "http://u:secret@:1"}) {
        auto r = parseProxy(bad);
        ASSERT_FALSE(r) << bad;
        // Each is refused: an unsupported scheme, a bad percent escape, an empty host. The error
        // text must never echo the password.
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace vesk::net
