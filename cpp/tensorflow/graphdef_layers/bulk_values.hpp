// Bulk values of an operator (its compile-time value, its hardware form) held as one
// contiguous C++ buffer. The host sees a read-only sequence that compares, iterates,
// indexes and prints like the list it stands for, and exposes the buffer protocol,
// so numpy reads it without a copy. Shared by every module that reads operators:
// registered by graphdef_layers, used elsewhere through pybind11's type sharing.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::ops {

// Elements of one bulk field: doubles for values, integers for hardware words
// (fp16 bit patterns, or signed bytes once a field is quantised to 8 bits).
template <class T>
struct Values {
    std::vector<T> data;

    Values() = default;
    explicit Values(std::vector<T> d) : data(std::move(d)) {}
};

using FloatValues = Values<double>;
using WordValues = Values<int32_t>;

// The buffer behind a host object when it is one of ours, else null.
template <class T>
inline const std::vector<T>* buffer_of(py::handle obj) {
    if (obj.is_none() || !py::isinstance<Values<T>>(obj)) return nullptr;
    return &obj.cast<const Values<T>&>().data;
}

// The element count of a bulk value as the host counts it (an array: all its elements).
inline int64_t bulk_count(py::handle obj) {
    if (auto* f = buffer_of<double>(obj)) return static_cast<int64_t>(f->size());
    if (auto* w = buffer_of<int32_t>(obj)) return static_cast<int64_t>(w->size());
    if (py::isinstance<py::array>(obj)) return to_int(obj.attr("size"), "size");
    return static_cast<int64_t>(py::len(obj));
}

// Any bulk value as doubles: our buffer directly, a numpy array in one pass, a host list item by item.
inline std::vector<double> doubles_of(py::handle obj, const char* what) {
    if (auto* f = buffer_of<double>(obj)) return *f;
    if (auto* w = buffer_of<int32_t>(obj)) return std::vector<double>(w->begin(), w->end());
    return to_double_vector(obj, what);
}

inline py::object float_values(std::vector<double> d) { return py::cast(FloatValues(std::move(d))); }
inline py::object word_values(std::vector<int32_t> d) { return py::cast(WordValues(std::move(d))); }

}  // namespace npu::ops
