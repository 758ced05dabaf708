/*
 * Converts and compares ASCII letter case byte by byte, touching only A-Z and a-z, and trims
 * blanks or white space by returning views into the input.
 */
#include "internal/util/ascii.h"

#include <algorithm>

namespace vesk {

namespace {

char lower(char c) {
    // The range check leaves every other byte, UTF-8 bytes included, as it is.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

std::string upperASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // With equal sizes, a prefix match covers the whole text.
    return a.size() == b.size() && startsWithIgnoreCase(a, b);
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    // The size check comes first, so std::equal never reads past the end of `text`.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // The length runs from the first to the last kept byte inclusive: "  ab \t" gives first 2 and
    // last 3, so "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view kWhitespace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

}  // namespace vesk
