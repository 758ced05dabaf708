#include "internal/cmd/enum_text.h"

namespace vesk::cmd {

std::string enumText(std::string_view valueName, int value) {
    if (valueName.empty()) return std::to_string(value);
    return std::string(valueName);
}

std::string lastWordLower(std::string_view valueName, int value) {
    if (valueName.empty()) return std::to_string(value);
    auto us = valueName.rfind('_');
    std::string word(us == std::string_view::npos ? valueName : valueName.substr(us + 1));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

}  // namespace vesk::cmd
