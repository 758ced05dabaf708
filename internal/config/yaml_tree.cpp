/*
 * Turns configuration text into the Value tree. parseYaml first tries the small reader for the
 * forms vesk writes and falls back to yaml-cpp only when that reader declines. The fallback loads
 * the whole document and requires it to be a mapping or empty. It then copies yaml-cpp's nodes
 * into Value through a Converter that counts depth and nodes across the whole walk, so that
 * aliases yaml-cpp expands cannot make the copy unbounded. Map keys are lower-cased while copying.
 */
#include "internal/config/yaml_tree.h"

#include <algorithm>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "internal/util/ascii.h"

namespace vesk::config {

namespace {

// Bounds for what an anchor can expand to: a self-referencing alias would otherwise recurse
// forever, and nested aliases grow exponentially.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 100000;

struct Converter {
    // Shared across the recursion, so kMaxNodes bounds the whole document rather than one branch.
    size_t nodes = 0;

    Result<Value> convert(const YAML::Node& n, int depth) {
        if (depth > kMaxDepth || ++nodes > kMaxNodes) {
            return failf("document nested or expanded too deeply (line {}, column {})",
                         n.Mark().line + 1, n.Mark().column + 1);
        }
        Value v;
        switch (n.Type()) {
            case YAML::NodeType::Scalar:
                v.kind = Value::Kind::Scalar;
                v.text = n.Scalar();
                // yaml-cpp gives an unquoted, untagged scalar the tag "?"; any other tag, as on a
                // quoted scalar, clears plain.
                v.plain = n.Tag() == "?";
                return v;
            case YAML::NodeType::Sequence:
                v.kind = Value::Kind::Seq;
                for (const auto& item : n) {
                    auto c = convert(item, depth + 1);
                    if (!c) return c;
                    v.items.push_back(std::move(*c));
                }
                return v;
            case YAML::NodeType::Map:
                v.kind = Value::Kind::Map;
                for (const auto& it : n) {
                    if (!it.first.IsScalar()) {
                        return failf("mapping key is not a scalar (line {}, column {})",
                                     it.first.Mark().line + 1, it.first.Mark().column + 1);
                    }
                    auto c = convert(it.second, depth + 1);
                    if (!c) return c;
                    std::string key = lowerASCII(it.first.Scalar());
                    auto same = std::find_if(v.entries.begin(), v.entries.end(),
                                             [&](const auto& e) { return e.first == key; });
                    // Keys that differ only in case, such as "Auth" then "auth", become one entry
                    // at the first key's position, holding the later value.
                    if (same != v.entries.end()) {
                        same->second = std::move(*c);
                    } else {
                        v.entries.push_back({std::move(key), std::move(*c)});
                    }
                }
                return v;
            default:
                // Null and undefined nodes stay Kind::Null with empty text.
                return v;
        }
    }
};

}  // namespace

Result<Value> parseYamlFully(const std::string& text) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return fail(e.what());
    }
    // A null root, as from an empty file, passes this check and converts to a Null Value.
    if (!root.IsNull() && !root.IsMap()) {
        return failf("the document is not a mapping (line {}, column {})", root.Mark().line + 1,
                     root.Mark().column + 1);
    }
    return Converter{}.convert(root, 0);
}

Result<Value> parseYaml(const std::string& text) {
    // An empty text already comes back here as a Null Value, so yaml-cpp runs only on text the
    // simple reader declines.
    if (auto simple = parseSimpleYaml(text)) return std::move(*simple);
    return parseYamlFully(text);
}

}  // namespace vesk::config
