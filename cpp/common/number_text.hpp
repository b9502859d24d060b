// Numbers as the host language prints them: a float as the shortest text that reads back
// as it (fixed notation for a decimal exponent from -4 to 15, else scientific with a signed
// exponent of at least two digits; an integral value keeps ".0"), as a list shows a float.
// Plain C++, header-only.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace npu {

inline std::string host_float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[40];
    // the shortest digits that read back as v, in scientific form: d[.ddd]e[+-]XX
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    std::string text(buf, end);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
    const int exponent = std::atoi(text.c_str() + e + 1);
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        if (point >= n) return sign + digits + std::string(static_cast<size_t>(point - n), '0') + ".0";
        return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    std::string out = sign + digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += "0";
    return out + std::to_string(magnitude);
}

}  // namespace npu
