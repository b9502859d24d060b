/*
 * Derives fraction lengths from absolute maxima, reduces buffers to their extremes for the KL
 * calibrator's first pass, and reads calibration sample text through the shared sample_lines
 * helpers.
 */
#include "q_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/errors.hpp"
#include "quantize/sample_lines.hpp"

namespace npu::qsearch {

int64_t bits_q(double abs_max, int64_t bits) {
    if (bits != 8 && bits != 16) fail("bits " + std::to_string(bits) + " error");
    if (abs_max == 0) return bits - 1;
    const double int_max_val = static_cast<double>(int64_t{1} << (bits - 1));
    // For 8 bits and abs_max 3, log2(128 / 3) is about 5.4, so Q is 5: 3 * 32 = 96 fits, 3 * 64 =
    // 192 does not. Large maxima give a negative Q: 300 yields -2.
    const double q = std::floor(std::log2(int_max_val / abs_max));
    // Converting NaN or infinity to an integer is undefined, so both are refused before the cast.
    // A negative abs_max leads to NaN, an infinite one to minus infinity.
    if (std::isnan(q)) fail_value("cannot convert float NaN to integer");
    if (std::isinf(q)) fail_overflow("cannot convert float infinity to integer");
    return static_cast<int64_t>(q);
}

std::vector<double> parse_sample_line(const std::string& line) {
    std::vector<double> values;
    sample_lines::for_each_field(line, [&](const char* b, const char* e) {
        double v = 0;
        if (!sample_lines::read_field(b, e, v)) fail_value("could not convert string to float: '" + std::string(b, e) + "'");
        values.push_back(v);
    });
    return values;  // a blank text after the last "," is no value
}

bool is_blank_line(const std::string& line) { return sample_lines::is_blank_line(line); }

std::vector<double> check_sample_lines(const std::vector<std::string>& lines, size_t sample_size,
                                       const std::string& file) {
    return sample_lines::checked_values(lines, file, sample_size);
}

template <class T>
Extremes extremes_of(const T* data, size_t n) {
    if (n == 0) fail_value("zero-size array to reduction operation minimum which has no identity");
    double mn = static_cast<double>(data[0]), mx = mn;
    for (size_t k = 1; k < n; ++k) {
        const double v = static_cast<double>(data[k]);
        // std::min and std::max can drop a NaN depending on argument order, hence the explicit
        // test; checking mn covers a NaN in data[0], which the loop skips.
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
