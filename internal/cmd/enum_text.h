// Enumeration values as the commands show them.
#pragma once

#include <string>
#include <string_view>

namespace vesk::cmd {

// The value name the contract spells ("LANGUAGE_PYTHON"), or the decimal digits of a number the
// contract does not list (the generated name lookup gives "" for those).
std::string enumText(std::string_view valueName, int value);

// The status-word form: the name without `prefix`, lower-cased, each '_' replaced by `sep`;
// an unlisted number as its digits.
std::string enumWord(std::string_view valueName, int value, std::string_view prefix,
                     char sep = '_');

// A status word: the value name lower-cased after dropping everything up to its last "_"
// ("WORKSPACE_STATUS_RUNNING" reads "running"); unlisted numbers as digits.
std::string lastWordLower(std::string_view valueName, int value);

}  // namespace vesk::cmd
