// Every reply type of the contracts parsing arbitrary bytes, as the client does with a reply
// body; the first byte picks the type. What parses must serialise and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using ParseFn = void (*)(const uint8_t* data, std::size_t size);

template <typename Message>
void parseAs(const uint8_t* data, std::size_t size) {
    Message m;
    if (!m.ParseFromArray(data, static_cast<int>(size))) return;
    std::string again = m.SerializeAsString();
    Message back;
    if (!back.ParseFromString(again)) std::abort();
}

#include "reply_parsers.inc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t kTypes = sizeof kReplyParsers / sizeof kReplyParsers[0];
    kReplyParsers[data[0] % kTypes](data + 1, size - 1);
    return 0;
}
