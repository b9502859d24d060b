// The output port a per-port name reads ("node:2"): the integer after the first ":", else
// 0. The integer is read as a decimal literal of the host reads (blanks around it, a sign,
// "_" between digits); anything else is a ValueError quoting it. Plain C++, header-only.
#pragma once

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace npu {

inline int64_t port_of_name(const std::string& name) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    const std::string text = name.substr(colon + 1);
    auto not_decimal = [&text]() { fail_value("invalid literal for int() with base 10: '" + text + "'"); };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    if (begin == end || !digit(text[begin]) || !digit(text[end - 1])) not_decimal();
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '_' && digit(text[i + 1]) && digit(text[i - 1])) continue;
        if (!digit(text[i])) not_decimal();
        const int d = text[i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
            fail_overflow("port of " + name + " does not fit in 64 bits");
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

}  // namespace npu
