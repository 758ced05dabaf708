/*
 * Builds and checks presigned object URLs. objectURLPath percent-encodes the bucket and key into
 * the request path. presignSignature computes a hex HMAC-SHA256 over length-prefixed fields.
 * presignedURL joins the path, the query values and that signature. verifyPresigned recomputes the
 * signature from the query values and compares it with the one the client sent. It then checks the
 * method and the expiry, and presignCheckText turns the outcome into a message.
 */
#include "emulator/presign.h"

#include <sodium.h>

#include <charconv>

#include <fmt/format.h>

#include "emulator/jwt.h"

namespace vesk::emulator {

namespace {

// Only the RFC 3986 unreserved characters stay bare. Every other byte, including '/', is escaped
// by appendEncoded.
bool keepsBare(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '~' || c == '.';
}

// Each escaped byte becomes '%' and two upper-case hex digits. For example, a space (0x20) gives c
// >> 4 = 2 and c & 15 = 0, which is "%20".
void appendEncoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (keepsBare(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// Writes the length in decimal, a colon, then the bytes, so "GET" becomes "3:GET". A field's end
// is therefore fixed by its length and never by its content.
void appendField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out.push_back(':');
    out.append(field);
}

}  // namespace

// The bucket is encoded whole, so a slash in it is escaped. Only slashes in the key stay literal.
std::string objectURLPath(std::string_view bucket, std::string_view key) {
    std::string out = "/objects/";
    appendEncoded(out, bucket);
    out.push_back('/');
    // Slashes and dots stay readable, except that a segment of dots alone ("." or "..") is
    // encoded: clients such as curl would otherwise resolve it and change the path.
    std::size_t start = 0;
    // Example: key "a/../b" gives "a/%2E%2E/b". Empty segments stay empty, so "a//b" keeps its
    // double slash, and an empty key leaves the path ending in "/".
    for (;;) {
        auto slash = key.find('/', start);
        std::string_view segment = key.substr(start, slash - start);
        if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
            for (std::size_t i = 0; i < segment.size(); ++i)
                out += "%2E";
        } else {
            appendEncoded(out, segment);
        }
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string presignSignature(std::string_view secret, std::string_view method,
                             std::string_view bucket, std::string_view incarnation,
                             std::string_view key, int64_t expires) {
    std::string message;
    appendField(message, method);
    appendField(message, bucket);
    appendField(message, incarnation);
    appendField(message, key);
    appendField(message, std::to_string(expires));

    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                                secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    // The MAC is 32 bytes, so the result is always 64 lower-case hex characters.
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    std::string hex;
    for (unsigned char b : mac)
        hex += fmt::format("{:02x}", b);
    return hex;
}

std::string presignedURL(std::string_view baseURL, std::string_view secret, std::string_view method,
                         std::string_view bucket, std::string_view incarnation,
                         std::string_view key, int64_t expires) {
    return fmt::format("{}{}?expires={}&method={}&sig={}", baseURL, objectURLPath(bucket, key),
                       expires, method,
                       presignSignature(secret, method, bucket, incarnation, key, expires));
}

PresignCheck verifyPresigned(std::string_view secret, std::string_view requestMethod,
                             std::string_view bucket, std::string_view incarnation,
                             std::string_view key, std::string_view expiresParam,
                             std::string_view methodParam, std::string_view sigParam, int64_t now) {
    int64_t expires = 0;
    auto [end, ec] =
        std::from_chars(expiresParam.data(), expiresParam.data() + expiresParam.size(), expires);
    // A value that is empty, has trailing characters or overflows int64 is reported as a bad
    // signature and never reaches the HMAC.
    if (ec != std::errc() || end != expiresParam.data() + expiresParam.size() ||
        expiresParam.empty())
        return PresignCheck::BadSignature;
    // The signature is computed over the method named in the URL. Altering the method field
    // therefore fails here, and WrongMethod only means an intact URL used with another method.
    if (!constantTimeEqual(
            sigParam, presignSignature(secret, methodParam, bucket, incarnation, key, expires)))
        return PresignCheck::BadSignature;
    if (methodParam != requestMethod) return PresignCheck::WrongMethod;
    // The expiry second itself already counts as expired.
    if (now >= expires) return PresignCheck::Expired;
    return PresignCheck::Ok;
}

std::string_view presignCheckText(PresignCheck check) {
    switch (check) {
        case PresignCheck::Ok:
            return "ok";
        case PresignCheck::BadSignature:
            return "signature does not match";
        case PresignCheck::WrongMethod:
            return "URL not signed for this method";
        case PresignCheck::Expired:
            return "URL expired";
    }
    // Reached only for a value outside the four enumerators.
    return "forbidden";
}

}  // namespace vesk::emulator
