// The configuration file as read: our own tree rather than yaml-cpp's, because yaml-cpp shares
// aliased nodes and we rewrite keys and values in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace vesk::config {

struct Entry;
struct Value {
    enum class Kind { Null, Scalar, Map, Seq };
    Kind kind = Kind::Null;
    std::string text;
    // An unquoted scalar (written back as it was) rather than a quoted one (written back as a
    // string).
    bool plain = true;
    std::vector<Entry> entries;  // a map's keys, in lower case, and values, in file order
    std::vector<Value> items;

    bool operator==(const Value&) const = default;
};
// Named like a pair's members; a std::pair of an incomplete Value is not allowed.
struct Entry {
    std::string first;
    Value second;

    bool operator==(const Entry&) const = default;
};

// The document, which must be a mapping (or empty). Keys that differ only in letter case are
// one key; the later one wins.
Result<Value> parseYaml(const std::string& text);

// The same through yaml-cpp alone, which reads every form of the language.
Result<Value> parseYamlFully(const std::string& text);

// The same for the few forms that vesk writes (block mappings of plain or simply quoted
// scalars), without yaml-cpp, whose reading was most of the start-up of every command that
// loads the file. Declines (nullopt) anything else, so that yaml-cpp decides about it.
std::optional<Value> parseSimpleYaml(std::string_view text);

}  // namespace vesk::config
