// Presigned-URL checks on the emulator's side, with every query value under the caller's
// control, and the client's bucket-path split. Only a genuine signature may pass.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/presign.h"
#include "internal/cmd/storage.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> f;
    while (f.size() < 7) {
        auto nl = in.find('\n');
        f.push_back(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    }
    // bucket, key, expires, method, signature, request method, bucket incarnation
    const std::string_view secret = "fuzz-secret";
    auto check = emulator::verifyPresigned(secret, f[5], f[0], f[6], f[1], f[2], f[3], f[4], 1000);
    if (check == emulator::PresignCheck::Ok) {
        // Only the signature the secret makes for exactly these fields may pass.
        int64_t expires = 0;
        auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), expires);
        if (ec != std::errc() || end != f[2].data() + f[2].size() || f[3] != f[5] ||
            f[4] != emulator::presignSignature(secret, f[3], f[0], f[6], f[1], expires))
            std::abort();
    }
    // A genuine signature for the same fields still passes: the check is not just refusing.
    auto url = emulator::presignedURL("http://h", secret, "GET", f[0], f[6], f[1], 2000);
    auto sig = url.substr(url.rfind("sig=") + 4);
    if (emulator::verifyPresigned(secret, "GET", f[0], f[6], f[1], "2000", "GET", sig, 1000) !=
        emulator::PresignCheck::Ok)
        std::abort();

    auto path = cmd::parseBucketPath(f[0]);
    if (path.bucket.size() + path.key.size() > f[0].size()) std::abort();
    return 0;
}
