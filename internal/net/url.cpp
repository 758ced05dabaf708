// Headers and URL handling: plain string work, kept apart from the Asio/Beast translation unit so
// that it compiles quickly.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "internal/net/http_client.h"
#include "internal/net/url_resolve.h"
#include "internal/util/ascii.h"

namespace vesk::net {

namespace {

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The scheme before ':' when the text starts with one (letters first, as RFC 3986 says).
std::string_view schemeOf(std::string_view s) {
    // "mailto:x" yields "mailto". "/a:b" yields nothing, because '/' is not a scheme character,
    // and ":x" yields nothing because the scheme would be empty.
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
    for (size_t i = 1; i < colon; ++i) {
        if (!isSchemeChar(s[i])) return {};
    }
    return s.substr(0, colon);
}

std::string_view defaultPort(std::string_view scheme) {
    // Every scheme other than "https" maps to "80".
    return scheme == "https" ? "443" : "80";
}

// Bytes that may not appear raw in a request line are percent-encoded, so that a URL with a space
// or a non-ASCII character still produces a valid request.
std::string escapeTarget(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // Control bytes, the space, DEL, non-ASCII bytes and the listed delimiters become %XX in
        // upper-case hex. '%' itself is left alone, so existing escapes survive. For example, "/a
        // b" becomes "/a%20b".
        bool bad = c <= 0x20 || c >= 0x7f ||
                   std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos;
        if (bad) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Collapses "." and ".." path segments. For "/a/b/../c/./d", "/a" and "/b" are copied, "/../" pops
// "/b", "/c" is copied, "/./" is skipped and "/d" is copied, giving "/a/c/d". A leading "../" is
// simply dropped, so ".." never climbs above the root.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    auto popSegment = [&out] {
        auto slash = out.rfind('/');
        // Removes the last "/segment"; with no slash left, `out` is cleared.
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            out += '/';
            break;
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            popSegment();
        } else if (in == "/..") {
            // "/a/.." pops "/a" and leaves "/".
            popSegment();
            out += '/';
            break;
        } else if (in == "." || in == "..") {
            break;
        } else {
            auto next = in.find('/', 1);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

Error urlError(std::string_view raw, std::string_view why) {
    // Every such error quotes the raw URL and carries the kind "url".
    Error e("parse \"" + std::string(raw) + "\": " + std::string(why));
    e.withKind("url");
    return e;
}

}  // namespace

// The first case-insensitive match is updated in place and keeps its position. Later duplicates
// are erased, and when nothing matches the header is appended.
void Headers::set(std::string name, std::string value) {
    bool replaced = false;
    for (auto it = items_.begin(); it != items_.end();) {
        if (!equalsIgnoreCase(it->name, name)) {
            ++it;
        } else if (!replaced) {
            it->value = std::move(value);
            replaced = true;
            ++it;
        } else {
            it = items_.erase(it);
        }
    }
    if (!replaced) items_.push_back({std::move(name), std::move(value)});
}

void Headers::add(std::string name, std::string value) {
    // Unlike set, this keeps existing headers of the same name.
    items_.push_back({std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [name](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

std::string Headers::get(std::string_view name) const {
    for (const auto& h : items_) {
        // Returns the first match's value. An absent header and an empty value both give "", so
        // use has() to tell them apart.
        if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(),
                       [name](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

Result<URL> parseURL(std::string_view raw) {
    URL u;
    std::string_view scheme = schemeOf(raw);
    u.scheme = lowerASCII(scheme);
    // An empty scheme fails here too, which keeps the substr below from skipping text that is not
    // a colon.
    if (u.scheme != "http" && u.scheme != "https") {
        Error e("unsupported protocol scheme \"" + u.scheme + "\"");
        e.withKind("url");
        return std::unexpected(e);
    }
    std::string_view rest = raw.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) return std::unexpected(urlError(raw, "missing host"));
    rest.remove_prefix(2);
    // The fragment is dropped before the authority is split.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Credentials in the URL are never sent to the host itself.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        // The last '@' separates the credentials, so an '@' inside a password is kept with them.
        u.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }

    std::string_view host;
    std::string_view portPart;  // ":port" or empty
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(urlError(raw, "missing ']' in host"));
        host = authority.substr(1, close - 1);
        portPart = authority.substr(close + 1);
        if (!portPart.empty() && portPart[0] != ':') {
            return std::unexpected(
                urlError(raw, "invalid port \"" + std::string(portPart) + "\" after host"));
        }
    } else {
        // Without brackets, the last colon splits off the port: "h:8080" gives host "h" and port
        // "8080".
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
        std::string_view digits = portPart.substr(1);
        // "h:" has empty digits and passes, leaving the port empty so that the default applies.
        // The 5-digit limit keeps stoul from overflowing before the 65535 check.
        bool ok = digits.size() <= 5 && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
        if (ok && !digits.empty()) ok = std::stoul(std::string(digits)) <= 65535;
        if (!ok) {
            return std::unexpected(
                urlError(raw, "invalid port \"" + std::string(portPart) + "\" after host"));
        }
        u.port = std::string(digits);
    }
    if (host.empty()) {
        Error e("http: no Host in request URL");
        e.withKind("url");
        return std::unexpected(e);
    }
    u.host = std::string(host);
    if (u.port.empty()) u.port = std::string(defaultPort(u.scheme));
    u.target = escapeTarget(pathAndQuery);
    // An empty path becomes "/", and a query alone such as "?q" becomes "/?q".
    if (!u.target.starts_with('/')) u.target.insert(0, "/");
    return u;
}

std::string hostPort(const URL& url) {
    std::string out = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    // The port is left out when it is the scheme's default: https on 443 gives "h", while http on
    // 8080 gives "h:8080".
    if (url.port != defaultPort(url.scheme)) out += ":" + url.port;
    return out;
}

std::string resolveReference(const URL& base, std::string_view location) {
    if (auto hash = location.find('#'); hash != std::string_view::npos) {
        location = location.substr(0, hash);
    }
    if (!schemeOf(location).empty()) return std::string(location);
    // A network-path reference such as "//h/x" takes the base URL's scheme.
    if (location.starts_with("//")) return base.scheme + ":" + std::string(location);

    std::string origin = base.scheme + "://" + hostPort(base);
    std::string_view basePath = base.target;
    basePath = basePath.substr(0, basePath.find('?'));
    // An empty reference returns the base URL with its query.
    if (location.empty()) return origin + base.target;
    // A query-only reference keeps the base path and replaces the query.
    if (location.starts_with('?')) return origin + std::string(basePath) + std::string(location);

    auto query = location.find('?');
    std::string_view path = location.substr(0, query);
    std::string_view suffix = query == std::string_view::npos ? "" : location.substr(query);
    std::string merged;
    if (path.starts_with('/')) {
        merged = path;
    } else {
        // A relative path is appended after the base path's last '/'. For example, base "/a/b?q"
        // with "c/../d" merges to "/a/c/../d", which resolves to "/a/d".
        merged = basePath.substr(0, basePath.rfind('/') + 1);
        merged += path;
    }
    return origin + removeDotSegments(merged) + std::string(suffix);
}

}  // namespace vesk::net
