// A small block-style YAML writer. We write YAML in three places (the configuration file,
// `--output yaml` and `config show`) and each must look the way users of other YAML tools
// expect: plain scalars, quoted only where a plain one would read as another type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::yaml {

class Node {
  public:
    enum class Kind { String, Raw, Map, Seq };

    // A string value: quoted on output when a plain scalar would not read back as this string.
    static Node str(std::string value);
    // A scalar written exactly as given (numbers, booleans, or plain text read from a file).
    static Node raw(std::string text);
    static Node map();
    static Node seq();

    Kind kind() const { return kind_; }
    const std::string& scalar() const { return scalar_; }
    const std::vector<std::pair<std::string, Node>>& entries() const { return entries_; }
    const std::vector<Node>& items() const { return items_; }

    // Appends in order; keys are written in the order they were added.
    Node& set(std::string key, Node value);
    Node& push(Node value);

  private:
    Kind kind_ = Kind::Map;
    std::string scalar_;
    std::vector<std::pair<std::string, Node>> entries_;
    std::vector<Node> items_;
};

// Renders a document; `indent` is the number of spaces per nesting level.
std::string emit(const Node& root, int indent);

// The text of a string scalar as it appears in a document: plain when that reads back as the
// same string, otherwise single- or double-quoted.
std::string formatString(std::string_view value);

// Whether the text can stand as a plain scalar in block context and read back unchanged.
bool plainAllowed(std::string_view s);

// True when the plain scalar would resolve to null, a boolean or a number.
bool resolvesToNonString(std::string_view plain);

}  // namespace vesk::yaml
