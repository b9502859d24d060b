// The compile-time value of a first-generation operator, and its hardware form, as one
// flat contiguous buffer of the element type its numbers came in (ir::Values), with the
// dimensions the host sees it in. A buffer is shared by every copy and never changes, so
// a view's value is its input's buffer, not a copy of it. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "ir/bulk_values.hpp"

namespace npu::firstgen {

// A boolean element, one byte (a std::vector<bool> has no contiguous storage).
struct Flag {
    uint8_t on = 0;
    bool operator==(const Flag& o) const { return on == o.on; }
};

inline double number_of(Flag f) { return f.on ? 1.0 : 0.0; }
template <class T>
double number_of(T v) {
    return static_cast<double>(v);
}

// Elements held once, shared by every copy of the Values made from them.
template <class T>
ir::Values<T> shared_values(std::vector<T> elements) {
    auto kept = std::make_shared<const std::vector<T>>(std::move(elements));
    const T* data = kept->data();
    const size_t n = kept->size();
    return ir::Values<T>(std::move(kept), data, n);
}

class BulkValue {
public:
    using Data = std::variant<ir::Values<double>, ir::Values<float>, ir::Values<int64_t>, ir::Values<uint16_t>,
                              ir::Values<Flag>>;

    BulkValue() : BulkValue(std::vector<double>{}) {}
    // A flat value of `elements`.
    template <class T>
    explicit BulkValue(std::vector<T> elements) : dims_{static_cast<int64_t>(elements.size())},
                                                  data_(shared_values(std::move(elements))) {}
    // `values` seen in `dims`, whose product is their count.
    template <class T>
    BulkValue(ir::Values<T> values, std::vector<int64_t> dims) : dims_(std::move(dims)), data_(std::move(values)) {}

    size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, data_);
    }
    bool empty() const { return size() == 0; }
    const std::vector<int64_t>& dims() const { return dims_; }
    const Data& data() const { return data_; }
    template <class T>
    const ir::Values<T>* as() const {
        return std::get_if<ir::Values<T>>(&data_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), data_);
    }

    // The same buffer seen flat.
    BulkValue flat() const;
    std::vector<double> doubles() const;
    // The first element repeated `count` times, in the value's own element type.
    BulkValue repeat_first(size_t count) const;

private:
    std::vector<int64_t> dims_;
    Data data_;
};

// The fp16 codes of every element, each rounded to binary32 first, in one pass; same dims.
BulkValue fp16_codes(const BulkValue& value);
// Every element as a binary32 number; same dims.
BulkValue float32_form(const BulkValue& value);

}  // namespace npu::firstgen
