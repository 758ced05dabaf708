#include "internal/cmd/enum_text.h"

namespace vesk::cmd {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string enumName(const std::string& name, int number) {
    return name.empty() ? std::to_string(number) : name;
}

std::string enumWord(const std::string& name, int number, std::string_view prefix, char sep) {
    if (name.empty()) return std::to_string(number);
    std::string_view rest = name;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    std::string word = asciiLower(rest);
    for (char& c : word)
        if (c == '_') c = sep;
    return word;
}

std::string enumText(std::string_view valueName, int value) {
    return enumName(std::string(valueName), value);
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
