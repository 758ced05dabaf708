// Enumeration values as the commands show them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::cmd {

// The value name the contract spells ("LANGUAGE_PYTHON"), or the decimal digits of a number the
// contract does not list (the generated name lookup gives "" for those).
std::string enumText(std::string_view valueName, int value);

// The status-word form: the name without `prefix`, lower-cased, each '_' replaced by `sep`;
// an unlisted number as its digits.
std::string enumWord(std::string_view valueName, int value, std::string_view prefix,
                     char sep = '_');

// The number that `word` stands for in `table`, matched whole after lower-casing; 0 when the
// table does not hold it.
int wordNumber(std::span<const std::pair<std::string_view, int>> table, std::string_view word);

// A status word: the value name lower-cased after dropping everything up to its last "_"
// ("WORKSPACE_STATUS_RUNNING" reads "running"); unlisted numbers as digits.
std::string lastWordLower(std::string_view valueName, int value);

}  // namespace vesk::cmd
