// ASCII letter case: protocol words compare the same whatever the bytes beyond ASCII are.
#include <gtest/gtest.h>

#include "internal/util/ascii.h"

namespace vesk {
namespace {

TEST(ASCII, CaseIsIgnoredForASCIILettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
        bool aStartsWithB;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true, true},
        {"Bearer abc", "bearer ", false, true},
        {"bear", "bearer ", false, false},  // a prefix longer than the text
        {"", "", true, true},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false,
         false},                   // "Été" vs "été": bytes as they are
        {"[", "{", false, false},  // 0x5b and 0x7b differ by the case bit but are not letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
        EXPECT_EQ(startsWithIgnoreCase(c.a, c.b), c.aStartsWithB);
    }
    EXPECT_EQ(lowerASCII("GZip \xc3\x89"), "gzip \xc3\x89");
}

TEST(ASCII, TrimmingTakesBlanksOrAllWhitespaceFromBothEnds) {
    struct Case {
        std::string_view text, blanks, whitespace;
    };
    const Case cases[] = {
        {" \tgzip \t", "gzip", "gzip"},
        {"\r\n a b \n", "\r\n a b \n", "a b"},
        {" \t ", "", ""},
        {"", "", ""},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimBlanks(c.text), c.blanks) << c.text;
        EXPECT_EQ(trimWhitespace(c.text), c.whitespace) << c.text;
    }
    EXPECT_EQ(upperASCII("wss \xc3\xa9"), "WSS \xc3\xa9");
}

}  // namespace
}  // namespace vesk
