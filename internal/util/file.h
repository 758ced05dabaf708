// Reading a whole file, with errors worded "open PATH: reason" / "read PATH: reason"; a missing
// file's error has the kind "enoent".
#pragma once

#include <string>

#include "internal/util/error.h"

namespace vesk {

Result<std::string> readWholeFile(const std::string& path);

}  // namespace vesk
