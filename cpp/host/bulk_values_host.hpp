// The bulk-value buffers of the IR (ir/bulk_values.hpp) as host objects. The host sees a
// read-only sequence that compares, iterates, indexes and prints like the list it stands
// for, and exposes the buffer protocol (read-only), so numpy reads it without a copy.
// Registered by the operator module of a front end, read elsewhere through pybind11's
// type sharing. Host edge, header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/python_host.hpp"
#include "ir/bulk_values.hpp"

namespace npu {

template <class T>
using Values = ir::Values<T>;
using ir::Float32Values;
using ir::FloatValues;
using ir::Word16Values;
using ir::WordValues;

// How a keeper lets its host object go: with the host lock held (the last holder may go
// where the lock is not held). `collected`: whether the object's type takes part in the
// host's cycle collection, fixed for the object's life (a class assignment keeps it), so
// the collector's walk over value views skips the others without reading them.
struct HostRelease {
    bool collected;
    void operator()(const void* p) const {
        py::gil_scoped_acquire lock;
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
    }
};

// The keeper of a host object (a host buffer adopted by a Values, a value field's view):
// holds a reference to it.
inline Values<double>::Keeper host_keeper(py::object obj) {
    PyObject* raw = obj.release().ptr();
    return Values<double>::Keeper(raw, HostRelease{PyType_IS_GC(Py_TYPE(raw)) != 0});
}

// The buffer behind a host object when it is one of ours of element type T, else null.
template <class T>
inline const Values<T>* buffer_of(py::handle obj) {
    if (obj.is_none() || !py::isinstance<Values<T>>(obj)) return nullptr;
    return &obj.cast<const Values<T>&>();
}

// Calls f(buffer) with the buffer behind a host object, whatever its element type;
// false when the object is none of ours.
template <class F>
inline bool visit_buffer(py::handle obj, F&& f) {
    if (auto* b = buffer_of<double>(obj)) return f(*b), true;
    if (auto* b = buffer_of<float>(obj)) return f(*b), true;
    if (auto* b = buffer_of<uint16_t>(obj)) return f(*b), true;
    if (auto* b = buffer_of<int32_t>(obj)) return f(*b), true;
    return false;
}

// The element count of a bulk value as the host counts it (an array: all its elements).
inline int64_t bulk_count(py::handle obj) {
    int64_t n = 0;
    if (visit_buffer(obj, [&](const auto& b) { n = static_cast<int64_t>(b.size()); })) return n;
    if (py::isinstance<py::array>(obj)) return static_cast<int64_t>(py::reinterpret_borrow<py::array>(obj).size());
    return static_cast<int64_t>(py::len(obj));
}

// Any bulk value as doubles: our buffer in one pass, a host list or array item by item.
inline std::vector<double> doubles_of(py::handle obj, const char* what) {
    std::vector<double> out;
    if (visit_buffer(obj, [&](const auto& b) { out.assign(b.begin(), b.end()); })) return out;
    return to_double_vector(obj, what);
}

// `values` as a flat numpy array that owns them (no copy).
template <class T>
py::array owned_array(std::vector<T> values) {
    auto* held = new std::vector<T>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

inline py::object float_values(std::vector<double> d) { return py::cast(FloatValues(std::move(d))); }
inline py::object word_values(std::vector<int32_t> d) { return py::cast(WordValues(std::move(d))); }
inline py::object word16_values(std::vector<uint16_t> d) { return py::cast(Word16Values(std::move(d))); }

}  // namespace npu
