// The packing stamp an image's model information carries, "(YYYYMMDDhhmmss)", and the
// one that SOURCE_DATE_EPOCH fixes. Plain C++ (header-only): the drivers' parcel head
// writes the stamp, and the command line checks SOURCE_DATE_EPOCH before it loads anything.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/errors.hpp"

namespace npu {

// "(YYYYMMDDhhmmss)" from the broken-down local time.
inline std::string packing_time(int64_t year, int64_t month, int64_t day, int64_t hours, int64_t minutes,
                                int64_t seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%lld%02lld%02lld%02lld%02lld%02lld)", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds));
    return buf;
}

// The stamp that a SOURCE_DATE_EPOCH value fixes: its whole seconds since 1970-01-01
// 00:00:00 UTC, broken down in UTC, so that two compiles of one model give one image.
// Empty when `value` is null or empty (the local time then serves); any other text than
// a decimal count of seconds, or one past the year 9999, fails with an "[ERROR] " line.
inline std::string source_date_time(const char* value) {
    if (value == nullptr || *value == '\0') return {};
    const auto refuse = [&]() {
        fail(std::string("[ERROR] SOURCE_DATE_EPOCH \"") + value + "\" must be a whole number of seconds since 1970");
    };
    for (const char* p = value; *p; ++p)
        if (*p < '0' || *p > '9') refuse();
    errno = 0;
    const long long seconds = std::strtoll(value, nullptr, 10);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (errno == ERANGE || static_cast<long long>(t) != seconds || gmtime_r(&t, &utc) == nullptr) refuse();
    // the stamp has four digits of year, as the image's model information is read
    if (utc.tm_year + int64_t{1900} > 9999)
        fail(std::string("[ERROR] SOURCE_DATE_EPOCH \"") + value +
             "\" is past the year 9999: the image's time stamp has four digits of year");
    return packing_time(utc.tm_year + int64_t{1900}, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace npu
