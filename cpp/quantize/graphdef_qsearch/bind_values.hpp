// Host edge shared by the fixed-point calibrations: the extremes of a host array, reduced in
// the core over its own buffer, the weight warning and the checked feature-file lines.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "q_rules.hpp"

namespace npu::qsearch {

struct HostExtremes {
    Extremes range;
    bool floating;   // a floating-point array: its maximum is a host float, else an int
    py::object dtype;
};

inline bool is_float32(const py::array& a) { return a.dtype().kind() == 'f' && a.dtype().itemsize() == 4; }

inline HostExtremes extremes_of_host(py::handle value) {
    py::array arr = py::array::ensure(value);
    if (!arr) throw py::error_already_set();
    const bool floating = arr.dtype().kind() == 'f';
    Extremes e{};
    if (is_float32(arr)) {
        auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
        e = extremes_of(a.data(), static_cast<size_t>(a.size()));
    } else {
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
        if (!a) throw py::error_already_set();
        e = extremes_of(a.data(), static_cast<size_t>(a.size()));
    }
    return {e, floating, py::reinterpret_borrow<py::object>(arr.dtype())};
}

// The larger magnitude of two extremes (a NaN stays NaN).
inline double abs_max_of(const Extremes& e) {
    if (std::isnan(e.min) || std::isnan(e.max)) return std::nan("");
    return std::fabs(e.min) > std::fabs(e.max) ? std::fabs(e.min) : std::fabs(e.max);
}

// A plain host number: a float for floating-point data, an int for integer data.
inline py::object plain_number(double v, bool floating) {
    if (floating) return py::float_(v);
    return py::int_(static_cast<long long>(v));
}

// "%f" of a number: six digits after the point.
inline std::string fixed6(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Weight values beyond [-1, 1] lose precision at 8 bits: one output call of four lines.
inline void warn_8bit_weight(const std::string& name, const Extremes& e) {
    print_line(std::string(96, '-') +
               "\nWarning: When quantifying with 8 bits, it is recommended that weight values be between -1 and 1.\n"
               "But the weight values for " + name + " are from " + fixed6(e.min) + " to " + fixed6(e.max) + ".\n" +
               std::string(97, '-'));
}

// The feature file's lines that hold samples (blank lines dropped), each checked against
// the first input's element count before the model runs, and their values.
struct CheckedLines {
    py::list lines;
    std::vector<double> values;  // one sample after another
    size_t sample_size = 0;
};
inline CheckedLines checked_sample_lines(py::list read, py::handle in_shapes, const std::string& file) {
    std::vector<std::string> texts;
    for (py::handle line : read) texts.push_back(str_of(line));
    py::list shapes(py::reinterpret_borrow<py::object>(in_shapes));
    if (shapes.size() == 0) fail_index("[ERROR] the model has no input for the samples of " + file);
    size_t sample_size = 1;
    for (int64_t d : to_int_vector(shapes[0], "input shape")) sample_size *= static_cast<size_t>(std::max<int64_t>(d, 0));
    CheckedLines checked{py::list(), check_sample_lines(texts, sample_size, file), sample_size};
    for (size_t k = 0; k < texts.size(); ++k)
        if (!is_blank_line(texts[k])) checked.lines.append(read[k]);
    return checked;
}

}  // namespace npu::qsearch
