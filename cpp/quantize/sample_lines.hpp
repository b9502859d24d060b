// The lines of a calibration feature file, as both calibrations read them: values separated
// by ",", as a CSV row writes them, a "," after the last value allowed (a line's blank text
// after its last "," is no value), blank lines skipped. Each field is checked where it
// stands: a field that is no number, or no finite one, and a line with another count of
// values than the first, are refused naming the line. A value is a decimal number
// (decimal_number). Plain C++; nothing in the file is evaluated.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace npu::sample_lines {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline bool is_blank_text(const char* b, const char* e) {
    while (b < e && is_blank(*b)) ++b;
    return b == e;
}

// Calls `take(begin, end)` with the extent of each field of `line`, in order, and returns
// their count: the text before each ",", and the text after the last one unless it is blank
// (the "," that ends the last value). Nothing is copied: a feature line holds a sample's
// every value.
template <class Take>
size_t for_each_field(const std::string& line, Take&& take) {
    size_t count = 0, start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        const char* b = line.data() + start;
        if (comma == std::string::npos) {
            const char* e = line.data() + line.size();
            if (is_blank_text(b, e)) return count;
            take(b, e);
            return count + 1;
        }
        take(b, line.data() + comma);
        ++count;
        start = comma + 1;
    }
}

// The extent [b, e) without the blanks around it.
inline void trim(const char*& b, const char*& e) {
    while (b < e && is_blank(*b)) ++b;
    while (e > b && is_blank(e[-1])) --e;
}

// Whether [b, e) is a decimal number as a CSV row writes one: a sign, digits with a point,
// an exponent ("0.5", "-3", "1e-3", ".5"). C's strtod reads more forms ("0x10" as 16, "inf",
// "nan"), which no row of samples is written in: they are no value here.
inline bool decimal_number(const char* b, const char* e) {
    const char* p = b;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    size_t digits = 0;
    while (p < e && *p >= '0' && *p <= '9') ++p, ++digits;
    if (p < e && *p == '.') {
        ++p;
        while (p < e && *p >= '0' && *p <= '9') ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        const char* exponent = p;
        while (p < e && *p >= '0' && *p <= '9') ++p;
        if (p == exponent) return false;
    }
    return p == e;
}

// True when the field [b, e), blanks around it allowed, is a number, which goes to `value`:
// a finite one written as a decimal number, or one past the finite numbers (its caller
// refuses it as such). The field ends at a "," or a blank, which no number continues over.
inline bool read_field(const char* b, const char* e, double& value) {
    trim(b, e);
    if (b == e) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(b, &end);
    if (end != e) return false;
    return !std::isfinite(value) || decimal_number(b, e);
}

inline bool is_blank_line(const std::string& line) { return trim(line).empty(); }

// The values of every line that is not blank, in order, each line checked as the header
// says. Each line holds `sample_size` values (one sample a line) when that is not 0, else
// as many as the first. A file without a value is refused as holding no sample.
inline std::vector<double> checked_values(const std::vector<std::string>& lines, const std::string& file,
                                          size_t sample_size = 0) {
    std::vector<double> values;
    size_t first = 0, first_line = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (is_blank_line(lines[n])) continue;
        const std::string where = "[ERROR] feature file " + file + " line " + std::to_string(n + 1) + ": ";
        const size_t fields = for_each_field(lines[n], [&](const char* b, const char* e) {
            double value = 0;
            const bool number = read_field(b, e, value);
            if (!number || !std::isfinite(value)) {
                trim(b, e);
                const std::string text(b, e);
                char* end = nullptr;
                const bool other_form = !number && !text.empty() && (std::strtod(text.c_str(), &end), *end == '\0');
                if (other_form)  // a hexadecimal number, say, which C's strtod reads and no sample row writes
                    fail_value(where + "\"" + text + "\" is not a decimal number (a value is written as 0.5, -3 or 1e-3)");
                if (!number) fail_value(where + "\"" + text + "\" is not a number (the values are separated by \",\")");
                fail_value(where + "\"" + text + "\" is not a finite number");
            }
            values.push_back(value);
        });
        if (sample_size != 0 && fields != sample_size)
            fail_value(where + std::to_string(fields) + " values, but a sample of the first input has " +
                       std::to_string(sample_size) + " (one sample a line, the values separated by \",\")");
        if (first_line == 0) {
            first = fields;
            first_line = n + 1;
        } else if (fields != first) {
            fail_value(where + std::to_string(fields) + " values, where line " + std::to_string(first_line) +
                       " has " + std::to_string(first) + " (every line holds as many, separated by \",\")");
        }
    }
    if (first_line == 0) fail_value("[ERROR] feature file " + file + " holds no sample");
    return values;
}

}  // namespace npu::sample_lines
