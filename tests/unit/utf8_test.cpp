// Text from the platform made safe for a terminal: control characters shown as escapes, broken
// UTF-8 replaced, every other character kept.
#include "internal/util/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// visibleText keeps tab, line feed and every well-formed character. It writes other C0 controls,
// DEL, and C1 code points as \x followed by two lowercase hex digits, and a C1 encoded in UTF-8 is
// shown by its code point. Each byte of an ill-formed sequence becomes one replacement sequence: a
// raw C1 byte gives one, a cut-short pair two, an overlong pair two, and a three-byte surrogate
// three.
TEST(VisibleText, ControlsAreShownAndTextIsKept) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const Case cases[] = {
        {"plain ASCII", "my-workspace 42", "my-workspace 42"},
        {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
        {"window title", "\x1b]0;pwned\x07name", "\\x1b]0;pwned\\x07name"},
        {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"carriage return and NUL", std::string("a\rb\0c", 5), "a\\x0db\\x00c"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "31m",
         "\\x9b31m"},
        {"C1 range ends", "\xc2\x80\xc2\x9f", "\\x80\\x9f"},
        {"first character after C1 stays", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"accents, CJK, emoji", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80"},
        {"raw C1 byte is not UTF-8",
         "a\x9b"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"cut-short sequence", "\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong ESC", "\xc0\x9b", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibleText(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vesk
