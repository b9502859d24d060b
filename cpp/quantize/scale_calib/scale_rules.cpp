/*
 * Reduces buffers to their extremes and turns an absolute maximum into the step of one integer. A
 * Range built by range_of passes through checked_abs_max, whose finite result suits scale_of. The
 * functions share no state, and bad input is refused through fail_value.
 */
#include "scale_rules.hpp"

#include <cmath>

#include "common/errors.hpp"

namespace npu::scale_calib {

bool format_named(const std::string& name, DataFormat& out) {
    if (name == "int8") out = DataFormat::Int8;
    else if (name == "int16") out = DataFormat::Int16;
    else return false;
    return true;
}

const char* format_name(DataFormat f) { return f == DataFormat::Int8 ? "int8" : "int16"; }

double format_int_max(DataFormat f) { return f == DataFormat::Int8 ? 127.0 : 32767.0; }

double scale_of(double abs_max, DataFormat f) {
    // For Int8, 6.35 gives 0.05 and 0 gives 1/127.
    return (abs_max == 0 ? 1.0 : abs_max) / format_int_max(f);
}

double Range::abs_max() const {
    // Range::add keeps NaN out of min and max, so without this test {NaN, 2} would yield 2.
    if (nan) return std::nan("");
    return std::fabs(min) > std::fabs(max) ? std::fabs(min) : std::fabs(max);
}

template <class T>
Range range_of(const T* data, std::size_t n) {
    Range r;
    for (std::size_t k = 0; k < n; ++k) r.add(static_cast<double>(data[k]));
    return r;
}

// The template body is visible only here; another element type needs its own line or linking
// fails.
template Range range_of<float>(const float*, std::size_t);
template Range range_of<double>(const double*, std::size_t);
template Range range_of<int64_t>(const int64_t*, std::size_t);

double checked_abs_max(const Range& r, const std::string& what) {
    if (r.nan) fail_value("[ERROR] " + what + " is not a number (NaN) on the calibration data");
    // Tested before isinf, since an empty range's untouched ends also give infinity.
    if (r.empty()) fail_value("[ERROR] " + what + " has no value to calibrate");
    const double m = r.abs_max();
    if (std::isinf(m)) fail_value("[ERROR] " + what + " is infinite on the calibration data");
    return m;
}

std::size_t sample_count(std::size_t value_count, std::size_t sample_size, const std::string& file) {
    // Must precede the remainder below, which is undefined for a zero divisor.
    if (sample_size == 0) fail_value("[ERROR] the first model input has no elements; " + file + " cannot feed it");
    if (value_count % sample_size != 0)
        fail_value("[ERROR] feature file " + file + ": " + std::to_string(value_count) +
                   " values do not make whole samples of " + std::to_string(sample_size) + " values");
    // Zero values pass the remainder test, hence this separate check.
    if (value_count == 0) fail_value("[ERROR] feature file " + file + " holds no sample");
    return value_count / sample_size;
}

}  // namespace npu::scale_calib
