// Times as users see them: always UTC, an absent time shown as the epoch.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// YYYY-MM-DD
std::string formatDate(int64_t unixSeconds);
// YYYY-MM-DD HH:MM:SS (24-hour clock)
std::string formatDateTime(int64_t unixSeconds);
// YYYY-MM-DD HH:MM
std::string formatDateTimeMinutes(int64_t unixSeconds);
// Any strftime pattern, in UTC (names of days and months as the C locale writes them).
std::string formatUTC(int64_t unixSeconds, const char* pattern);

}  // namespace vesk
