// Bulk values of an operator (its compile-time value, its hardware form) held as one
// contiguous buffer of their natural element type. Plain C++: the elements live in the
// object's own vector, or in memory that a keeper owns and nobody changes while the
// keeper lives (the bytes of a constant's tensor content, the array a layout returned),
// so a buffer handed over is taken without a copy, or they are read when first wanted
// (a weight left in the model file: common/content_source.hpp), once for the value and
// its copies. The host edge makes the keeper of a host buffer; a C++ caller owns its
// elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/content_source.hpp"

namespace npu::ir {

template <class T>
class Values {
public:
    using Keeper = std::shared_ptr<const void>;

    Values() = default;
    explicit Values(std::vector<T> d) : own_(std::move(d)), ptr_(own_.data()), n_(own_.size()) {}
    // Adopts `n` elements at `ptr`, which `keeper` owns and nobody changes while it lives.
    Values(Keeper keeper, const T* ptr, size_t n) : keeper_(std::move(keeper)), ptr_(ptr), n_(n) {}
    // Adopts the `n` elements `source` reads (its bytes, in this machine's order), read when
    // first wanted.
    Values(std::shared_ptr<const contents::ContentSource> source, size_t n)
        : deferred_(std::make_shared<contents::DeferredBytes>(std::move(source))), n_(n) {}
    // `elements` held once, shared by every copy of the value (a copy takes no elements).
    static Values shared(std::vector<T> elements) {
        auto kept = std::make_shared<const std::vector<T>>(std::move(elements));
        const T* data = kept->data();
        const size_t n = kept->size();
        Values v(std::move(kept), data, n);
        v.held_once_ = true;
        return v;
    }
    Values(const Values& o) { *this = o; }
    Values(Values&& o) noexcept { *this = std::move(o); }
    Values& operator=(const Values& o) {
        if (this == &o) return *this;
        keeper_ = o.keeper_;
        held_once_ = o.held_once_;
        deferred_ = o.deferred_;
        own_ = o.own_;
        ptr_ = keeper_ ? o.ptr_ : own_.data();
        n_ = o.n_;
        return *this;
    }
    Values& operator=(Values&& o) noexcept {
        if (this == &o) return *this;
        keeper_ = std::move(o.keeper_);
        held_once_ = o.held_once_;
        deferred_ = std::move(o.deferred_);
        own_ = std::move(o.own_);  // a moved vector keeps its storage
        ptr_ = keeper_ ? o.ptr_ : own_.data();
        n_ = o.n_;
        o.ptr_ = nullptr;
        o.n_ = 0;
        return *this;
    }

    // The elements; those of a deferred value are read here first (which may fail: the
    // file they were left in changed).
    const T* data() const { return deferred_ ? reinterpret_cast<const T*>(deferred_->data()) : ptr_; }
    size_t size() const { return n_; }
    // Whether the elements are this value's own (not adopted, not a deferred reading that
    // copies share).
    bool owns_elements() const { return !keeper_ && !deferred_; }
    // Whether nothing but this value reaches the elements: its own, or elements held once
    // (`shared`) that no copy shares any more. A last reader may let such elements' pages go
    // as it reads them.
    bool held_alone() const { return owns_elements() || (held_once_ && keeper_.use_count() == 1); }
    // The reading a deferred value shares with its copies; null for elements in memory.
    const contents::DeferredBytes* deferred() const { return deferred_.get(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + n_; }
    const T& operator[](size_t i) const { return data()[i]; }
    bool operator==(const Values& o) const {
        if (n_ != o.n_) return false;
        const T* a = data();
        const T* b = o.data();
        for (size_t i = 0; i < n_; ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }

private:
    Keeper keeper_;
    bool held_once_ = false;  // the keeper is the elements' one holding (`shared`), no host object
    std::shared_ptr<const contents::DeferredBytes> deferred_;
    std::vector<T> own_;
    const T* ptr_ = nullptr;
    size_t n_ = 0;
};

using FloatValues = Values<double>;     // compile-time values
using Float32Values = Values<float>;    // float32 values as a graph holds them (constant weights)
using WordValues = Values<int32_t>;     // hardware words wider than 16 bits, or signed bytes at 8 bits
using Word16Values = Values<uint16_t>;  // fp16 codes, 16 bits each

}  // namespace npu::ir
