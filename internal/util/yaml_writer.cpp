/*
 * Builds a small YAML document tree and prints it in block style. A Node holds a string, raw text,
 * a map or a sequence; set and push append in order, and emit walks the tree through emitNode,
 * emitMap and emitSeq, tracking the column each line starts at. Every string, key or value goes
 * through formatString, which picks plain, single-quoted or double-quoted form so that YAML 1.1
 * and 1.2 readers read it back as that same string.
 */
#include "internal/util/yaml_writer.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace vesk::yaml {

Node Node::str(std::string value) {
    Node n;
    n.kind_ = Kind::String;
    n.scalar_ = std::move(value);
    return n;
}

// Raw text is written exactly as given, never quoted, so the caller answers for its being valid
// YAML at that spot.
Node Node::raw(std::string text) {
    Node n;
    n.kind_ = Kind::Raw;
    n.scalar_ = std::move(text);
    return n;
}

Node Node::map() {
    return Node{};
}

Node Node::seq() {
    Node n;
    n.kind_ = Kind::Seq;
    return n;
}

// set appends even when the key is already present, so both entries are printed, in insertion
// order.
Node& Node::set(std::string key, Node value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return *this;
}

Node& Node::push(Node value) {
    items_.push_back(std::move(value));
    return *this;
}

namespace {

bool looksLikeInt(std::string_view s) {
    // One sign may precede the digits, as in -0x1F or +12.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    auto allOf = [](std::string_view d, auto pred) {
        return !d.empty() &&
               std::all_of(d.begin(), d.end(), [&](char c) { return c == '_' || pred(c); });
    };
    // 0x1F, 0o17 and 0b101 are each checked against their own digit set; "0x" alone falls through
    // to the decimal test and fails on the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return allOf(s.substr(2),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
        return allOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
        return allOf(s.substr(2), [](char c) { return c == '0' || c == '1'; });
    // A leading underscore keeps it a string: "_1" is not a number, while "1_000" is.
    return s[0] != '_' && allOf(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool looksLikeFloat(std::string_view s) {
    // Matches forms such as 1.5, .5, 1. and 2e10; plain integers match too, which does no harm
    // since both mean the value is not a string.
    static const std::regex floatRe(
        R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)");
    static const std::regex specialRe(R"(^([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
    // Sexagesimal numbers ("1:20") read as numbers in YAML 1.1 readers.
    static const std::regex base60Re(R"(^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)");
    std::string str(s);
    return std::regex_match(str, floatRe) || std::regex_match(str, specialRe) ||
           std::regex_match(str, base60Re);
}

// YAML 1.1 readers (PyYAML, and the encoders users compare us with) read these as dates.
bool looksLikeTimestamp(std::string_view s) {
    static const std::regex timestampRe(
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$|^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?$)");
    // A cheap length and dash check spares the regex for most strings: every form it matches has
    // at least ten characters and a dash at index 4.
    if (s.size() < 10 || s[4] != '-') return false;
    return std::regex_match(std::string(s), timestampRe);
}

bool isBoolOrNull(std::string_view s) {
    // The empty value and ~ read as null, and y, n, yes, no, on and off are YAML 1.1 booleans, so
    // each of these forms is quoted to stay a string.
    static constexpr std::string_view words[] = {
        "",      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false",
        "False", "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",
        "no",    "No",    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF"};
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool hasControlOrNewline(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Newline, tab and carriage return are all below 0x20, so any of them forces double
        // quotes.
        return u < 0x20 || u == 0x7f;
    });
}

// Double quotes are the only style that can escape control characters: \n, \t and \r by name,
// others as \x and two upper-case hex digits, so byte 0x1B becomes \x1B.
std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += "\\x";
                    out += hex[u >> 4];
                    out += hex[u & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Inside single quotes only the quote itself is special and is written twice: it's becomes
// 'it''s'.
std::string singleQuoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Raw values bypass formatting; every other scalar is a string and goes through formatString.
std::string scalarText(const Node& n) {
    return n.kind() == Node::Kind::Raw ? n.scalar() : formatString(n.scalar());
}

bool isEmptyCollection(const Node& n) {
    return (n.kind() == Node::Kind::Map && n.entries().empty()) ||
           (n.kind() == Node::Kind::Seq && n.items().empty());
}

std::string emptyCollection(const Node& n) {
    // Called only for empty collections, so anything that is not a map is a sequence.
    return n.kind() == Node::Kind::Map ? "{}" : "[]";
}

bool isScalar(const Node& n) {
    return n.kind() == Node::Kind::String || n.kind() == Node::Kind::Raw;
}

void emitNode(const Node& n, int indent, int column, std::string& out);

// Emits the entries of a mapping, the first one at the current position and the rest at
// `column`.
void emitMap(const Node& n, int indent, int column, std::string& out, bool firstInline) {
    bool first = true;
    for (const auto& [key, value] : n.entries()) {
        // When the map is a sequence item, its first key follows "- " on the same line and only
        // the later keys are indented.
        if (!(first && firstInline)) out.append(column, ' ');
        first = false;
        out += formatString(key);
        out += ':';
        if (isScalar(value)) {
            out += ' ';
            out += scalarText(value);
            out += '\n';
        } else if (isEmptyCollection(value)) {
            out += ' ';
            out += emptyCollection(value);
            out += '\n';
        } else {
            out += '\n';
            // A non-empty nested map or sequence starts on the next line, `indent` columns deeper
            // than its key.
            emitNode(value, indent, column + indent, out);
        }
    }
}

void emitSeq(const Node& n, int indent, int column, std::string& out, bool firstInline) {
    bool first = true;
    for (const auto& item : n.items()) {
        if (!(first && firstInline)) out.append(column, ' ');
        first = false;
        out += "- ";
        if (isScalar(item)) {
            out += scalarText(item);
            out += '\n';
        } else if (isEmptyCollection(item)) {
            out += emptyCollection(item);
            out += '\n';
        } else if (item.kind() == Node::Kind::Map) {
            // A map inside a sequence sits two columns in, under the text after "- ", so its lines
            // read "- a: 1" then "  b: 2".
            emitMap(item, indent, column + 2, out, true);
        } else {
            // A nested sequence follows the same rule: "- - x" then "  - y".
            emitSeq(item, indent, column + 2, out, true);
        }
    }
}

void emitNode(const Node& n, int indent, int column, std::string& out) {
    switch (n.kind()) {
        case Node::Kind::Map:
            emitMap(n, indent, column, out, false);
            break;
        case Node::Kind::Seq:
            emitSeq(n, indent, column, out, false);
            break;
        default:
            // A scalar root is written alone on its line at the given column.
            out.append(column, ' ');
            out += scalarText(n);
            out += '\n';
    }
}

}  // namespace

// Decides whether a string can stand unquoted without a reader taking part of it as YAML syntax;
// formatString has already ruled out strings that would read as another type.
bool plainAllowed(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    static constexpr std::string_view leadingIndicators = "?:,[]{}#&*!|>'\"%@`";
    if (leadingIndicators.find(s.front()) != std::string_view::npos) {
        // "-", "?" and ":" start a plain scalar only when followed by a non-space.
        if (s.front() != '?' && s.front() != ':') return false;
        if (s.size() == 1 || s[1] == ' ') return false;
    }
    // A lone dash, or a dash and a space, would start a sequence entry, while -x stays plain.
    if (s.front() == '-' && (s.size() == 1 || s[1] == ' ')) return false;
    // Document markers at the start are quoted even when more text follows, as in ---x.
    if (s.starts_with("---") || s.starts_with("...")) return false;
    // A trailing colon would end a mapping key, ": " inside would start a value and " #" would
    // start a comment.
    if (s.back() == ':') return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
        return false;
    return !hasControlOrNewline(s);
}

bool resolvesToNonString(std::string_view plain) {
    return isBoolOrNull(plain) || looksLikeInt(plain) || looksLikeFloat(plain) ||
           looksLikeTimestamp(plain);
}

std::string formatString(std::string_view value) {
    // Order matters: a string that would read as bool, null, number or timestamp, such as "yes",
    // "007" or "1:20", or that holds a control character, gets double quotes; otherwise it stays
    // plain if allowed, else takes single quotes, so "a: b" becomes 'a: b'.
    if (resolvesToNonString(value) || hasControlOrNewline(value)) return doubleQuoted(value);
    if (plainAllowed(value)) return std::string(value);
    return singleQuoted(value);
}

std::string emit(const Node& root, int indent) {
    std::string out;
    // An empty root collection prints as {} or [] on one line; otherwise emitNode starts at column
    // 0 and every line it writes ends with a newline.
    if (isEmptyCollection(root)) return emptyCollection(root) + "\n";
    emitNode(root, indent, 0, out);
    return out;
}

}  // namespace vesk::yaml
