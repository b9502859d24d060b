// Bulk values of an operator (its compile-time value, its hardware form) held as one
// contiguous buffer of their natural element type. The host sees a read-only sequence
// that compares, iterates, indexes and prints like the list it stands for, and exposes
// the buffer protocol (read-only), so numpy reads it without a copy. Shared by every
// module that reads operators: registered by graphdef_layers, used elsewhere through
// pybind11's type sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::ops {

// Elements of one bulk field. They live in the object's own vector, or in an immutable
// host buffer the object keeps alive (the bytes of a constant's tensor content, the
// array a layout returned), so a buffer handed over is taken without a copy.
template <class T>
class Values {
public:
    Values() = default;
    explicit Values(std::vector<T> d) : own_(std::move(d)), ptr_(own_.data()), n_(own_.size()) {}
    // Adopts `n` elements at `ptr`, which `keeper` owns and nobody changes while it lives.
    Values(py::object keeper, const T* ptr, size_t n) : keeper_(std::move(keeper)), ptr_(ptr), n_(n) {}
    Values(const Values& o) { *this = o; }
    Values(Values&& o) noexcept { *this = std::move(o); }
    Values& operator=(const Values& o) {
        if (this == &o) return *this;
        keeper_ = o.keeper_;
        own_ = o.own_;
        ptr_ = keeper_ ? o.ptr_ : own_.data();
        n_ = o.n_;
        return *this;
    }
    Values& operator=(Values&& o) noexcept {
        keeper_ = std::move(o.keeper_);
        own_ = std::move(o.own_);  // a moved vector keeps its storage
        ptr_ = keeper_ ? o.ptr_ : own_.data();
        n_ = o.n_;
        o.ptr_ = nullptr;
        o.n_ = 0;
        return *this;
    }

    const T* data() const { return ptr_; }
    size_t size() const { return n_; }
    const T* begin() const { return ptr_; }
    const T* end() const { return ptr_ + n_; }
    const T& operator[](size_t i) const { return ptr_[i]; }
    bool operator==(const Values& o) const {
        if (n_ != o.n_) return false;
        for (size_t i = 0; i < n_; ++i)
            if (!(ptr_[i] == o.ptr_[i])) return false;
        return true;
    }

private:
    py::object keeper_;
    std::vector<T> own_;
    const T* ptr_ = nullptr;
    size_t n_ = 0;
};

using FloatValues = Values<double>;     // compile-time values
using Float32Values = Values<float>;    // float32 values as a graph holds them (constant weights)
using WordValues = Values<int32_t>;     // hardware words wider than 16 bits, or signed bytes at 8 bits
using Word16Values = Values<uint16_t>;  // fp16 codes, 16 bits each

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
    if (py::isinstance<py::array>(obj)) return to_int(obj.attr("size"), "size");
    return static_cast<int64_t>(py::len(obj));
}

// Any bulk value as doubles: our buffer in one pass, a host list or array item by item.
inline std::vector<double> doubles_of(py::handle obj, const char* what) {
    std::vector<double> out;
    if (visit_buffer(obj, [&](const auto& b) { out.assign(b.begin(), b.end()); })) return out;
    return to_double_vector(obj, what);
}

inline py::object float_values(std::vector<double> d) { return py::cast(FloatValues(std::move(d))); }
inline py::object word_values(std::vector<int32_t> d) { return py::cast(WordValues(std::move(d))); }
inline py::object word16_values(std::vector<uint16_t> d) { return py::cast(Word16Values(std::move(d))); }

}  // namespace npu::ops
