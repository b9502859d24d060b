// Integer and shape arithmetic with the host's semantics: floor division, rounding
// up to a multiple, the element count of a shape, broadcasting and checked
// products. Plain C++, shared by every module that sizes tensors or counts work,
// so all of them count and align the same way.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace npu {

// a // b, rounding toward negative infinity as the host does; b != 0. The one quotient
// that leaves 64 bits, -2^63 // -1, is refused.
inline int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0) fail_zero_division("integer division or modulo by zero");
    if (b == -1 && a == INT64_MIN) fail_overflow("integer division result does not fit 64 bits");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The quotient rounded up, as Python's -(-a // b) gives it.
inline int64_t ceil_div(int64_t a, int64_t b) {
    if (a == INT64_MIN) fail_overflow("integer division result does not fit 64 bits");
    return -floor_div(-a, b);
}

// The smallest multiple of y that is not below x: (x + y - 1) // y * y. Every step is
// checked: an intermediate value or a result outside 64 bits is refused with an
// OverflowError naming both arguments, and y = 0 with a ZeroDivisionError.
inline int64_t ceil_align(int64_t x, int64_t y) {
    auto out_of_range = [&]() {
        fail_overflow("ceil_align(" + std::to_string(x) + ", " + std::to_string(y) +
                      "): the rounding does not fit 64-bit integers");
    };
    if (y == 0) fail_zero_division("ceil_align(" + std::to_string(x) + ", 0): alignment of 0");
    int64_t y_less, sum, out;
    if (__builtin_sub_overflow(y, 1, &y_less) || __builtin_add_overflow(x, y_less, &sum)) out_of_range();
    if (y == -1 && sum == INT64_MIN) out_of_range();
    if (__builtin_mul_overflow(floor_div(sum, y), y, &out)) out_of_range();
    return out;
}

// A byte count rounded up to a multiple of 4 (the 4-byte alignment of tiles and buffers).
inline int64_t align_4B(int64_t bytes) { return ceil_align(bytes, 4); }

// A list of integers as the host writes it: "[1, 8, 16]".
inline std::string list_text(const std::vector<int64_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// The element count the buffer arithmetic uses: the product of a shape's dimensions, where
// an empty shape and a product of 0 both count 1 (every tensor holds at least one element's
// room). Sizes of real data take element_product, the true product.
inline int64_t count_at_least_one(const std::vector<int64_t>& shape) {
    if (shape.empty()) return 1;
    int64_t num = shape[0];
    for (size_t i = 1; i < shape.size(); ++i)
        if (__builtin_mul_overflow(num, shape[i], &num)) fail_overflow("element count of the shape does not fit 64 bits");
    return num == 0 ? 1 : num;
}

// count_at_least_one of shape[from, to): 1 for no dimension or a product of 0.
inline int64_t count_at_least_one(const std::vector<int64_t>& shape, size_t from, size_t to) {
    if (to > shape.size()) to = shape.size();
    if (from >= to) return 1;
    return count_at_least_one(std::vector<int64_t>(shape.begin() + static_cast<std::ptrdiff_t>(from),
                                                   shape.begin() + static_cast<std::ptrdiff_t>(to)));
}

// a * b, refusing a result that does not fit 64 bits instead of wrapping.
inline int64_t checked_mul(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) fail_overflow("count does not fit 64 bits");
    return out;
}

// The elements a tensor of `shape` holds: the true product of its dimensions (1 for no
// dimension, 0 when one is 0), unlike count_at_least_one.
inline int64_t element_product(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d);
    return n;
}

// The true product of shape[from, to) (1 for no dimension, 0 when one is 0): sizes of real
// data, such as a slice's or a join's rows and channels.
inline int64_t element_product(const std::vector<int64_t>& shape, size_t from, size_t to) {
    int64_t n = 1;
    for (size_t i = from; i < to && i < shape.size(); ++i) n = checked_mul(n, shape[i]);
    return n;
}

inline int64_t checked_add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) fail_overflow("count does not fit 64 bits");
    return out;
}

inline int64_t checked_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) fail_overflow("count does not fit 64 bits");
    return out;
}

// The words of two operand shapes that do not broadcast, for broadcast_shape's refusal:
// "broadcasting error: its operands of shapes [2, 3] and [4] do not broadcast".
inline std::string broadcast_refusal(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    return "broadcasting error: its operands of shapes " + list_text(a) + " and " + list_text(b) + " do not broadcast";
}

// The shape two shapes broadcast to, aligned at their last dimensions: the
// leading dimensions of the longer shape unchanged, then the larger of each
// aligned pair. A pair is accepted when equal, or when either is 1 or 0;
// otherwise the call fails with ValueError(`message`).
inline std::vector<int64_t> broadcast_shape(const std::vector<int64_t>& shape0, const std::vector<int64_t>& shape1,
                                            const std::string& message) {
    const bool first_longer = shape0.size() >= shape1.size();
    const std::vector<int64_t>& a = first_longer ? shape0 : shape1;
    const std::vector<int64_t>& b = first_longer ? shape1 : shape0;
    const size_t d = a.size() - b.size();
    std::vector<int64_t> result(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(d));
    for (size_t i = 0; i < b.size(); ++i) {
        const int64_t x = a[i + d], y = b[i];
        result.push_back(x > y ? x : y);
        if (x != y && x != 1 && y != 1 && x != 0 && y != 0) fail_value(message);
    }
    return result;
}

// The frameworks' broadcast of two shapes (PyTorch's, numpy's), aligned at their last
// dimensions: each aligned pair equal, or one of them 1 and the other taken, unlike
// broadcast_shape's host rule. When a pair is neither, `mismatch` is its dimension in the
// longer rank, `a` and `b` the pair, and `shape` is empty.
struct FrameworkBroadcast {
    std::vector<int64_t> shape;
    std::optional<size_t> mismatch;
    int64_t a = 0, b = 0;
};
inline FrameworkBroadcast framework_broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    const size_t rank = a.size() > b.size() ? a.size() : b.size();
    FrameworkBroadcast out;
    out.shape.resize(rank);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
        const int64_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) return FrameworkBroadcast{{}, i, da, db};
        out.shape[i] = da == 1 ? db : da;
    }
    return out;
}

// The element strides of a value of `dims` read in the broadcast shape `out`, aligned at
// the last dimension: 0 along a dimension of 1 that repeats, and along the leading
// dimensions `dims` lacks.
inline std::vector<int64_t> broadcast_strides(const std::vector<int64_t>& dims, const std::vector<int64_t>& out) {
    std::vector<int64_t> strides(out.size(), 0);
    int64_t step = 1;
    for (size_t i = dims.size(); i-- > 0;) {
        strides[i + out.size() - dims.size()] = dims[i] == 1 ? 0 : step;
        step = checked_mul(step, dims[i]);
    }
    return strides;
}

// f(n, ia, ib) for every element n of `out` in row-major order, with the flat indices of the
// two operands read there (their strides from broadcast_strides).
template <class F>
void for_each_broadcast_pair(const std::vector<int64_t>& out, const std::vector<int64_t>& sa,
                             const std::vector<int64_t>& sb, F f) {
    int64_t total = 1;  // a dimension of 0 leaves no element
    for (int64_t d : out) total = checked_mul(total, d);
    std::vector<int64_t> index(out.size(), 0);
    int64_t ia = 0, ib = 0;
    for (int64_t n = 0; n < total; ++n) {
        f(n, ia, ib);
        for (size_t d = out.size(); d-- > 0;) {
            ia += sa[d];
            ib += sb[d];
            if (++index[d] < out[d]) break;
            ia -= sa[d] * out[d];
            ib -= sb[d] * out[d];
            index[d] = 0;
        }
    }
}

}  // namespace npu
