// Presigned object URLs: whoever holds one may GET or PUT one object until it expires, with no
// other credentials. The signature is an HMAC-SHA256 over the method, bucket, the bucket's
// incarnation, key and expiry under a secret kept in the platform's state. Bucket names are
// global and reusable; the incarnation (a random value made with each bucket) keeps a URL of a
// deleted bucket from reaching a later bucket of the same name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::emulator {

// "/objects/<bucket>/<key>" with the key percent-encoded so that it reaches the server byte for
// byte: nothing a client might normalise (dot-only segments, blanks, control bytes) is bare.
std::string objectURLPath(std::string_view bucket, std::string_view key);

// Lower-case hex HMAC-SHA256 under `secret`. Each field is length-prefixed so that no choice of
// key (newlines included) can make two different requests sign alike.
std::string presignSignature(std::string_view secret, std::string_view method,
                             std::string_view bucket, std::string_view incarnation,
                             std::string_view key, int64_t expires);

// baseURL + objectURLPath + "?expires=<unix seconds>&method=<GET|PUT>&sig=<hex>".
std::string presignedURL(std::string_view baseURL, std::string_view secret, std::string_view method,
                         std::string_view bucket, std::string_view incarnation,
                         std::string_view key, int64_t expires);

enum class PresignCheck { Ok, BadSignature, WrongMethod, Expired };

// Checks the query values of a request for `bucket`/`key` made with `requestMethod` at `now`
// (Unix seconds), the bucket being in `incarnation`: the signature first (in constant time),
// then the method, then the expiry.
PresignCheck verifyPresigned(std::string_view secret, std::string_view requestMethod,
                             std::string_view bucket, std::string_view incarnation,
                             std::string_view key, std::string_view expiresParam,
                             std::string_view methodParam, std::string_view sigParam, int64_t now);

// A short reason for a 403 answer.
std::string_view presignCheckText(PresignCheck check);

}  // namespace vesk::emulator
