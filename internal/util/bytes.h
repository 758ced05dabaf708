// Byte counts as users read them.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// "512 B" below 1024 (negative counts too), else one decimal in the largest unit of 1024 that
// the whole count reaches: "1.5 KB", "1.0 MB", and "1024.0 KB" for 1048575, because the unit is
// chosen before the rounding.
std::string formatBytes(int64_t n);

}  // namespace vesk
