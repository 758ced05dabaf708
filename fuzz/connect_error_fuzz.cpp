// Connect error bodies (unary replies with an error status) and end-of-stream messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connect/protocol.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto e = connect::parseErrorJSON(text)) {
        // What we read we must be able to write back and read the same.
        auto again = connect::parseErrorJSON(connect::errorJSON(e->code, e->message));
        if (!again || again->code != e->code || again->message != e->message) std::abort();
    }
    (void)connect::parseEndStream(text);
    return 0;
}
