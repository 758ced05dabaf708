// How enumeration values read on screen.
#pragma once

#include <string>
#include <string_view>

namespace vesk::cmd {

// The value name the contract spells ("LANGUAGE_PYTHON"), or the decimal digits of a number the
// contract does not list (the generated name lookup gives "" for those).
std::string enumText(std::string_view valueName, int value);

// A status word: the value name lower-cased after dropping everything up to its last "_"
// ("WORKSPACE_STATUS_RUNNING" reads "running"); unlisted numbers as digits.
std::string lastWordLower(std::string_view valueName, int value);

}  // namespace vesk::cmd
