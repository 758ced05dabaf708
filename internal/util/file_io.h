// Small file operations with errors in the form users read: "open /path: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk {

// "<op> <path>: <reason>" for an errno value; a missing file carries the kind "enoent".
Error osError(std::string_view op, std::string_view path, int err);

// The whole file.
Result<std::string> readFile(const std::string& path);

// mkdir -p with owner-only permissions for the directories it creates; existing ones are left
// as they are.
Result<void> makeDirs(const std::string& dir);

// Writes all of `data` to `fd`, retrying short writes; `name` names the file in errors.
Result<void> writeAll(int fd, std::string_view data, std::string_view name);

}  // namespace vesk
