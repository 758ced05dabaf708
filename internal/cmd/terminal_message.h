// The JSON messages of terminal sessions and of the tunnel's handshake, both ways.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::cmd {

// The protocol's one message record.
struct TerminalMessage {
    std::string Type;
    std::string Data;
    std::string Token;
    std::string APIKey;
    int Cols = 0;
    int Rows = 0;
    std::string Message;
    std::string UserID;
};

// One JSON object and a line feed; empty keys are left out; bytes that are not UTF-8 become
// U+FFFD.
std::string encodeTerminalMessage(const TerminalMessage& m);
// A received message; JSON null reads as an empty message.
Result<TerminalMessage> decodeTerminalMessage(std::string_view text);

}  // namespace vesk::cmd
