// Host edge: the extremes of a host array, reduced in the core over its own buffer.
#pragma once

#include <cmath>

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

}  // namespace npu::qsearch
