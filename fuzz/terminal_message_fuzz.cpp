// Terminal protocol messages as the server sends them: whatever decodes must encode and decode
// again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/cmd/terminal.h"

using namespace vesk;

namespace {

bool same(const cmd::terminalMessage& a, const cmd::terminalMessage& b) {
    return a.Type == b.Type && a.Data == b.Data && a.Token == b.Token && a.APIKey == b.APIKey &&
           a.Cols == b.Cols && a.Rows == b.Rows && a.Message == b.Message && a.UserID == b.UserID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto m =
        cmd::decodeTerminalMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) return 0;
    auto again = cmd::decodeTerminalMessage(cmd::encodeTerminalMessage(*m));
    if (!again || !same(*m, *again)) std::abort();
    return 0;
}
