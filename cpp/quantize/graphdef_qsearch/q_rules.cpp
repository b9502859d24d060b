#include "q_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/errors.hpp"

namespace npu::qsearch {

int64_t bits_q(double abs_max, int64_t bits) {
    if (bits != 8 && bits != 16) fail("bits " + std::to_string(bits) + " error");
    if (abs_max == 0) return bits - 1;
    const double int_max_val = static_cast<double>(int64_t{1} << (bits - 1));
    const double q = std::floor(std::log2(int_max_val / abs_max));
    if (std::isnan(q)) fail_value("cannot convert float NaN to integer");
    if (std::isinf(q)) fail_overflow("cannot convert float infinity to integer");
    return static_cast<int64_t>(q);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// True when the whole of `text` (already trimmed) is a number, which goes to `value`.
bool read_number(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    return !text.empty() && end == begin + text.size();
}

double to_number(const std::string& field) {
    double v = 0;
    if (!read_number(trim(field), v)) fail_value("could not convert string to float: '" + field + "'");
    return v;
}

// The fields of a sample line before each ",": the text after the last "," is not one.
std::vector<std::string> sample_fields(const std::string& line) {
    const std::string text = trim(line);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

}  // namespace

std::vector<double> parse_sample_line(const std::string& line) {
    std::vector<double> values;
    for (const std::string& field : sample_fields(line)) values.push_back(to_number(field));
    return values;  // the text after the last "," is dropped
}

bool is_blank_line(const std::string& line) { return trim(line).empty(); }

void check_sample_lines(const std::vector<std::string>& lines, size_t sample_size, const std::string& file) {
    size_t samples = 0;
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
        }
        if (fields.size() != sample_size)
            fail_value(where + std::to_string(fields.size()) + " values, but a sample of the first input has " +
                       std::to_string(sample_size) + " (one sample a line, every value followed by \",\")");
        ++samples;
    }
    if (samples == 0) fail_value("[ERROR] feature file " + file + " holds no sample");
}

template <class T>
Extremes extremes_of(const T* data, size_t n) {
    if (n == 0) fail_value("zero-size array to reduction operation minimum which has no identity");
    double mn = static_cast<double>(data[0]), mx = mn;
    for (size_t k = 1; k < n; ++k) {
        const double v = static_cast<double>(data[k]);
        if (std::isnan(v) || std::isnan(mn)) {
            mn = mx = std::nan("");  // a NaN anywhere makes both extremes NaN, as a reduction does
            break;
        }
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    return {mn, mx};
}

template Extremes extremes_of<float>(const float*, size_t);
template Extremes extremes_of<double>(const double*, size_t);

}  // namespace npu::qsearch
