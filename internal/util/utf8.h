// UTF-8 text from elsewhere, made safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// `text` with nothing a terminal would act on: every control character other than tab and line
// feed (U+0000-U+001F, U+007F and the C1 range U+0080-U+009F, which some terminals take as ESC
// sequences) is written as "\x" and the two lower-case hex digits of its code point, so ESC shows
// as the four characters \x1b and CSI (U+009B) as \x9b. A byte that is not part of well-formed
// UTF-8 becomes U+FFFD. All other text, multi-byte characters included, is kept as it is.
std::string visibleText(std::string_view text);

}  // namespace vesk
