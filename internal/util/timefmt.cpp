/*
 * Breaks Unix seconds into UTC calendar fields with gmtime_r, then prints them zero-padded with
 * fmt or through any strftime pattern.
 */
#include "internal/util/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace vesk {

namespace {

std::tm utc(int64_t unixSeconds) {
    std::tm tm{};
    auto t = static_cast<std::time_t>(unixSeconds);
    // gmtime_r fills this local tm instead of shared static storage; tm_year counts from 1900 and
    // tm_mon from 0, hence the +1900 and +1 below, so 0 prints as 1970-01-01.
    gmtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string formatDate(int64_t s) {
    std::tm t = utc(s);
    return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string formatDateTime(int64_t s) {
    std::tm t = utc(s);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string formatUTC(int64_t s, const char* pattern) {
    std::tm t = utc(s);
    char buf[128];
    // strftime returns 0 when the result does not fit in 128 bytes, which yields an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &t);
    return std::string(buf, n);
}

std::string formatDateTimeMinutes(int64_t s) {
    std::tm t = utc(s);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min);
}

}  // namespace vesk
