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

}  // namespace vesk
