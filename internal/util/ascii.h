// ASCII letter case for protocol words, keys and flag values: the C locale's rules whatever the
// process locale is, and bytes outside A-Z / a-z left alone (UTF-8 passes through unchanged).
#pragma once

#include <string>
#include <string_view>

namespace vesk {

std::string lowerASCII(std::string_view text);
std::string upperASCII(std::string_view text);
// Whether the two texts are equal, or `text` begins with `prefix`, ignoring ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// `text` without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trimBlanks(std::string_view text);
// `text` without the ASCII white space around it (space, tab, CR, LF, VT, FF).
std::string_view trimWhitespace(std::string_view text);

}  // namespace vesk
