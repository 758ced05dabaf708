// A server-streaming reply body as the client decodes it: envelopes arriving in arbitrary
// pieces, compressed or not, and the end-of-stream message. The first byte chooses the
// encoding header and how the rest is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/connect/protocol.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    connect::StreamDecoder decoder((control & 1) ? "gzip" : "");
    const std::size_t piece = 1 + (control >> 1);
    std::size_t messages = 0;
    auto onMessage = [&messages](std::string_view) -> Result<void> {
        ++messages;
        return {};
    };
    bool ok = true;
    for (std::size_t at = 0; ok && at < body.size(); at += piece)
        ok = decoder.feed(body.substr(at, piece), onMessage).has_value();
    if (ok) (void)decoder.finish();
    return 0;
}
