// Access to the process environment, replaceable in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk {

// Returns the variable's value, or nothing when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the real environment.
Getenv systemGetenv();

// The value when set and non-empty.
std::optional<std::string> nonEmpty(const Getenv& getenv, const std::string& name);

}  // namespace vesk
