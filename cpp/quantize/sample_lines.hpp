// The lines of a calibration feature file, as both calibrations read them: every value
// followed by ",", the text after a line's last "," dropped, blank lines skipped. Each
// field is checked where it stands: a field that is no number, or no finite one, and a
// line with another count of values than the first, are refused naming the line. Plain
// C++; nothing in the file is evaluated.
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

// True when the whole of `text` (already trimmed) is a number, which goes to `value`.
inline bool read_number(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    return !text.empty() && end == begin + text.size();
}

// The fields of a sample line before each ",": the text after the last "," is not one.
inline std::vector<std::string> sample_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        if (comma == std::string::npos) break;
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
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
        const std::vector<std::string> fields = sample_fields(lines[n]);
        if (fields.empty()) fail_value(where + "no \",\" in the line: every value is followed by \",\"");
        for (const std::string& field : fields) {
            const std::string text = trim(field);
            double value = 0;
            if (!read_number(text, value))
                fail_value(where + "\"" + text + "\" is not a number (every value is followed by \",\")");
            if (!std::isfinite(value)) fail_value(where + "\"" + text + "\" is not a finite number");
            values.push_back(value);
        }
        if (sample_size != 0 && fields.size() != sample_size)
            fail_value(where + std::to_string(fields.size()) + " values, but a sample of the first input has " +
                       std::to_string(sample_size) + " (one sample a line, every value followed by \",\")");
        if (first_line == 0) {
            first = fields.size();
            first_line = n + 1;
        } else if (fields.size() != first) {
            fail_value(where + std::to_string(fields.size()) + " values, where line " + std::to_string(first_line) +
                       " has " + std::to_string(first) + " (every line holds as many, each followed by \",\")");
        }
    }
    if (first_line == 0) fail_value("[ERROR] feature file " + file + " holds no sample");
    return values;
}

}  // namespace npu::sample_lines
