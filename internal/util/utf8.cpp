/*
 * Checks UTF-8 one sequence at a time and rewrites text for a terminal: visibleText steps through
 * the text by the lengths utf8SequenceLength reports, escaping C0, DEL and C1 controls and
 * replacing each ill-formed byte with U+FFFD.
 */
#include "internal/util/utf8.h"

namespace vesk {

namespace {

bool isControl(unsigned char c) {
    // Tab and line feed count as layout, not control, so they pass through unchanged.
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

void appendEscape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[(code >> 4) & 0xF];
    out += hex[code & 0xF];
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n;
    // Only the second byte's range depends on the lead byte; later bytes need only the 10xxxxxx
    // pattern. For E0 it must be A0-BF, since E0 80 80 would encode a code point below U+0800.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes 80-BF, C0 and C1 (whose sequences are always overlong) and F5-FF
        // never start a sequence.
        return 0;
    }
    // A sequence cut off by the end of s is ill-formed and is never read past.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

std::string visibleText(std::string_view text) {
    // Most text needs nothing: plain printable ASCII is returned without a second look.
    bool plain = true;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || isControl(c)) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            // Only the offending byte is replaced and scanning resumes at the next one, so a
            // truncated E2 82 yields two U+FFFD.
            out += "\uFFFD";
            ++i;
        } else if (n == 1 && isControl(c)) {
            appendEscape(out, c);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080-U+009F: the second byte holds the code point.
            appendEscape(out, static_cast<unsigned char>(text[i + 1]));
            // Both bytes are consumed, so C2 9B becomes \x9b.
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace vesk
