// Small file-system helpers whose errors read like the system's ("open PATH: permission
// denied"); a missing file carries the kind "enoent".
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk {

// "op path: reason" for an errno value.
Error osError(std::string_view op, std::string_view path, int err);

// The whole file.
Result<std::string> readFile(const std::string& path);

// mkdir -p with owner-only permissions for the directories it creates; existing ones are left
// as they are.
Result<void> makeDirs(const std::string& dir);

// All of `data` to `fd`; `name` is the file's name in errors.
Result<void> writeAll(int fd, std::string_view data, const std::string& name);

}  // namespace vesk
