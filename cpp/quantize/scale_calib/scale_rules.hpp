// Symmetric int8/int16 scales: the scale rule, the extremes of a buffer and the shaping of
// calibration samples. Plain C++, no host types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace npu::scale_calib {

enum class DataFormat { Int8, Int16 };

// "int8" or "int16"; false for any other name.
bool format_named(const std::string& name, DataFormat& out);
const char* format_name(DataFormat f);
// The largest positive integer of the format: 127 or 32767.
double format_int_max(DataFormat f);

// The real value of one integer step when the absolute maximum maps to the format's
// largest integer. An all-zero tensor (absolute maximum 0) takes the step of the range
// [-1, 1], so that every tensor has a finite, non-zero scale and the rescale ratios
// derived from it stay finite; zeros quantise to 0 under any scale.
double scale_of(double abs_max, DataFormat f);

// The smallest and largest value seen; a NaN anywhere is remembered.
struct Range {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool nan = false;

    bool empty() const { return !nan && min > max; }
    void add(double v) {
        if (v != v) {
            nan = true;
            return;
        }
        if (v < min) min = v;
        if (v > max) max = v;
    }
    void add(const Range& r) {
        nan = nan || r.nan;
        if (r.min < min) min = r.min;
        if (r.max > max) max = r.max;
    }
    // The larger magnitude of the two ends (NaN once a NaN was seen).
    double abs_max() const;
};

template <class T>
Range range_of(const T* data, std::size_t n);

// The absolute maximum of a measured range, refused with an "[ERROR] " line naming
// `what` when the range holds no value or a NaN.
double checked_abs_max(const Range& r, const std::string& what);

// The number of samples of `sample_size` values that `value_count` values make; a count
// that leaves a partial sample, or no sample at all, is refused naming `file`.
std::size_t sample_count(std::size_t value_count, std::size_t sample_size, const std::string& file);

}  // namespace npu::scale_calib
