// Reading a whole local file, with errors in the words every message uses.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace vesk {

// The file's bytes. Errors read "open PATH: reason" or "read PATH: reason"; a missing file's
// error has the kind "enoent".
Result<std::string> readFile(const std::string& path);

}  // namespace vesk
