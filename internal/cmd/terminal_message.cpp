/*
 * Converts the protocol's message record to and from JSON text. Encoding writes only the fields
 * that are set, so zero sizes and empty strings never go on the wire. Decoding reads a JSON
 * object, ignores keys it does not know and leaves each absent or null field at its default, so
 * {"type":"output","cols":null} gives Cols 0.
 */
#include "internal/cmd/terminal_message.h"

#include <nlohmann/json.hpp>

namespace vesk::cmd {

std::string encodeTerminalMessage(const TerminalMessage& m) {
    // ordered_json keeps insertion order, so "type" always comes first in the encoded text.
    nlohmann::ordered_json j;
    j["type"] = m.Type;
    if (!m.Data.empty()) j["data"] = m.Data;
    if (!m.Token.empty()) j["token"] = m.Token;
    if (!m.APIKey.empty()) j["api_key"] = m.APIKey;
    if (m.Cols != 0) j["cols"] = m.Cols;
    if (m.Rows != 0) j["rows"] = m.Rows;
    if (!m.Message.empty()) j["message"] = m.Message;
    if (!m.UserID.empty()) j["user_id"] = m.UserID;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<TerminalMessage> decodeTerminalMessage(std::string_view text) {
    // With exceptions off, bad input yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("invalid terminal message: not JSON");
    TerminalMessage m;
    if (j.is_null()) return m;
    if (!j.is_object())
        return failf("invalid terminal message: {} instead of an object", j.type_name());
    auto string = [&](const char* key, std::string& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string())
            return failf("invalid terminal message: \"{}\" is a {}, not a string", key,
                         it->type_name());
        out = it->get<std::string>();
        return {};
    };
    auto number = [&](const char* key, int& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_number_integer())
            return failf("invalid terminal message: \"{}\" is not an integer", key);
        out = it->get<int>();
        return {};
    };
    // A braced list evaluates left to right, so every field is read before any check, and the
    // first failure in key order is the one returned.
    for (auto r : {string("type", m.Type), string("data", m.Data), string("token", m.Token),
                   string("api_key", m.APIKey), number("cols", m.Cols), number("rows", m.Rows),
                   string("message", m.Message), string("user_id", m.UserID)}) {
        if (!r) return std::unexpected(r.error());
    }
    return m;
}

}  // namespace vesk::cmd
