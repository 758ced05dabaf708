/*
 * Turns generated enumeration value names into the words commands show, and typed words back into
 * numbers. An empty name, which the generated lookup gives for an unlisted number, always falls
 * back to the number's decimal digits.
 */
#include "internal/cmd/enum_text.h"

#include "internal/util/ascii.h"

namespace vesk::cmd {

std::string enumText(std::string_view valueName, int value) {
    return valueName.empty() ? std::to_string(value) : std::string(valueName);
}

std::string enumWord(std::string_view valueName, int value, std::string_view prefix, char sep) {
    if (valueName.empty()) return std::to_string(value);
    // The prefix is dropped only when the name starts with it. With prefix "DB_STATUS_" and sep
    // '-', "DB_STATUS_NOT_READY" reads "not-ready".
    if (valueName.starts_with(prefix)) valueName.remove_prefix(prefix.size());
    std::string word = lowerASCII(valueName);
    for (char& c : word)
        if (c == '_') c = sep;
    return word;
}

int wordNumber(std::span<const std::pair<std::string_view, int>> table, std::string_view word) {
    // Only the typed word is lower-cased, so the table's keys must already be lower-case to match.
    const std::string w = lowerASCII(word);
    for (const auto& [text, number] : table)
        if (w == text) return number;
    return 0;
}

std::string lastWordLower(std::string_view valueName, int value) {
    if (valueName.empty()) return std::to_string(value);
    // A name with no '_' is lower-cased whole.
    auto us = valueName.rfind('_');
    return lowerASCII(us == std::string_view::npos ? valueName : valueName.substr(us + 1));
}

}  // namespace vesk::cmd
