/*
 * Parses a port argument by hand: whitespace, an optional sign, then digits up to the first
 * non-digit.
 */
#include "internal/cmd/port_arg.h"

#include <limits>

namespace vesk::cmd {

Result<int32_t> parsePortArg(std::string_view text) {
    auto invalid = [&] { return failf("invalid port number: {}", text); };
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    // One past the largest magnitude (INT32_MIN) so that overflow is caught while reading.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Since value is at most 2147483648 before a step, the next one stays below 2^35, so the
        // int64 itself never overflows.
        if (value > kLimit) return invalid();
    }
    if (i == firstDigit) return invalid();
    if (negative) value = -value;
    // Magnitude 2147483648 passes the loop for "-2147483648" but is refused here when positive.
    if (value > std::numeric_limits<int32_t>::max()) return invalid();
    return static_cast<int32_t>(value);
}

}  // namespace vesk::cmd
