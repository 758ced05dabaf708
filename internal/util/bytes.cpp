#include "internal/util/bytes.h"

#include <fmt/format.h>

namespace vesk {

std::string formatBytes(int64_t n) {
    constexpr int64_t kUnit = 1024;
    if (n < kUnit) return fmt::format("{} B", n);
    int64_t div = kUnit;
    int exp = 0;
    // Stops at EB: 1024^6 is the largest power below the int64 range.
    for (int64_t rest = n / kUnit; rest >= kUnit && exp < 5; rest /= kUnit) {
        div *= kUnit;
        ++exp;
    }
    return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div),
                       "KMGTPE"[exp]);
}

}  // namespace vesk
