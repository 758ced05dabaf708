// The port argument of the expose-port/unexpose-port commands (workspaces, containers, VMs).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::cmd {

// Leading spaces are skipped, an optional sign is accepted, then decimal digits are read up to
// the first character that is not one; the rest is ignored ("8080abc" is 8080). No digits, or a
// value outside the 32-bit signed range, fails with "invalid port number: <text>". The value is
// not range-checked as a port: the platform decides what 0 or a negative number means.
Result<int32_t> parsePortArg(std::string_view text);

}  // namespace vesk::cmd
