// The reader for the forms vesk writes: `key: value` lines, nested by indentation, where a value
// is a plain scalar of ordinary characters or a double-quoted one without escapes. Every rule
// below is narrower than YAML's, so whatever is accepted reads exactly as yaml-cpp reads it;
// comments, escapes, single quotes, flow and block scalars, anchors, tags, sequences, tabs,
// carriage returns and bytes outside printable ASCII are all declined.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "internal/config/yaml_tree.h"
#include "internal/util/ascii.h"

namespace vesk::config {

namespace {

// Well inside the general reader's own limits, so that it alone reports a file beyond them.
constexpr std::size_t kMaxNesting = 16;
constexpr std::size_t kMaxEntries = 1000;

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAlnum(char c) {
    return isLetter(c) || (c >= '0' && c <= '9');
}

bool isPrintable(char c) {
    return c >= 0x20 && c <= 0x7e;
}

// Spellings that YAML reads as null rather than as text.
bool isNullWord(std::string_view s) {
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A plain scalar that starts with a letter, a digit, "/" or "_" and holds no character
// that YAML gives a meaning inside a plain scalar (":" only where no space follows).
bool isSimplePlain(std::string_view s) {
    if (s.empty() || isNullWord(s) || s.back() == ' ' || s.back() == ':') return false;
    if (!isAlnum(s.front()) && s.front() != '/' && s.front() != '_') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (isAlnum(c)) continue;
        switch (c) {
            case '.':
            case '/':
            case '_':
            case '@':
            case '+':
            case '=':
            case '~':
            case '%':
            case '-':
                continue;
            case ':':
                if (s[i + 1] == ' ') return false;
                continue;
            case ' ':
                if (s[i + 1] == ' ') return false;
                continue;
            default:
                return false;
        }
    }
    return true;
}

std::optional<Value> scalar(std::string_view text) {
    Value v;
    v.kind = Value::Kind::Scalar;
    if (text.front() == '"') {
        if (text.size() < 2 || text.back() != '"') return std::nullopt;
        text = text.substr(1, text.size() - 2);
        if (text.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
        v.plain = false;
    } else if (!isSimplePlain(text)) {
        return std::nullopt;
    }
    v.text = text;
    return v;
}

struct Level {
    std::size_t indent;
    Value* map;
};

}  // namespace

std::optional<Value> parseSimpleYaml(std::string_view text) {
    Value root;
    root.kind = Value::Kind::Map;
    // Entries hold the maps below them, so nothing is added to a map above the innermost one
    // while a pointer into it is kept: a level is left only for good.
    std::vector<Level> levels{{0, &root}};
    Value* opened = nullptr;  // the value of a `key:` line, a map if the next line goes deeper
    std::size_t entries = 0;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty()) continue;
        if (!std::all_of(line.begin(), line.end(), isPrintable)) return std::nullopt;

        std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) return std::nullopt;
        if (opened) {
            if (indent > levels.back().indent) {
                if (levels.size() == kMaxNesting) return std::nullopt;
                opened->kind = Value::Kind::Map;
                levels.push_back({indent, opened});
            }
            opened = nullptr;
        }
        while (indent < levels.back().indent)
            levels.pop_back();
        if (indent != levels.back().indent) return std::nullopt;

        std::string_view rest = line.substr(indent);
        std::size_t colon = 0;
        while (colon < rest.size() && (isAlnum(rest[colon]) || rest[colon] == '_'))
            ++colon;
        if (colon == rest.size() || rest[colon] != ':') return std::nullopt;
        if (!isLetter(rest[0]) && rest[0] != '_') return std::nullopt;
        std::string key = lowerASCII(rest.substr(0, colon));
        if (key == "null") return std::nullopt;
        auto& siblings = levels.back().map->entries;
        // A key given twice is left to the general reader, which keeps the later value.
        if (std::any_of(siblings.begin(), siblings.end(),
                        [&](const Entry& e) { return e.first == key; }))
            return std::nullopt;
        if (++entries > kMaxEntries) return std::nullopt;

        Value value;
        std::string_view after = rest.substr(colon + 1);
        if (!after.empty()) {
            if (after.size() < 2 || after[0] != ' ' || after[1] == ' ') return std::nullopt;
            auto v = scalar(after.substr(1));
            if (!v) return std::nullopt;
            value = std::move(*v);
        }
        siblings.push_back({std::move(key), std::move(value)});
        if (after.empty()) opened = &siblings.back().second;
    }
    if (root.entries.empty()) return Value{};
    return root;
}

}  // namespace vesk::config
