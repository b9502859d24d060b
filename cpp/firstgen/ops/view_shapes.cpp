/*
 * Works out the result shapes of dimension insertion, removal and reshaping, and the values of a
 * range, from plain lists of 64-bit integers. Nothing is kept between calls and the input lists
 * are left untouched. Requests that cannot be met end in an error whose text starts with the
 * node's name; an out-of-range insertion axis is clamped instead.
 */
#include "view_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/tensor_decode.hpp"

namespace npu::firstgen {

Dims expand_dims_shape(const Dims& shape, int64_t axis) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    // With shape [2, 3], axis -1 gives position 2 and so [2, 3, 1].
    int64_t at = axis >= 0 ? axis : rank + 1 + axis;
    // A position still negative is counted once more from the end: for rank 2, axis -4 gives -1,
    // then 1, so [2, 3] becomes [2, 1, 3], while axis -9 ends at 0.
    if (at < 0) at = std::max<int64_t>(0, rank + at);
    at = std::min(at, rank);
    Dims out = shape;
    out.insert(out.begin() + at, 1);
    return out;
}

Dims squeeze_shape(const Dims& shape, const Dims& squeeze_dims, const std::string& node) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    // Marking before removing keeps the indices valid and makes duplicates harmless: for [1, 2,
    // 1], the list {0, -3} marks the first dimension twice and yields [2, 1].
    std::vector<bool> marked(shape.size(), false);
    if (squeeze_dims.empty()) {
        for (size_t i = 0; i < shape.size(); ++i) marked[i] = shape[i] == 1;
    } else {
        for (int64_t d : squeeze_dims) {
            const int64_t at = d < 0 ? rank + d : d;
            if (at < 0 || at >= rank)
                fail("[ERROR] " + node + " Squeeze dimension " + std::to_string(d) + " is outside the rank " +
                     std::to_string(rank));
            marked[at] = true;
        }
    }
    Dims out;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (!marked[i]) out.push_back(shape[i]);
        else if (shape[i] != 1) fail("[ERROR] " + node + " Squeeze shape must be equal to 1!");
    }
    return out;
}

std::string dims_text(const Dims& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

namespace {
// The signed element count of `dims` as the operators count it: a -1 makes it negative.
int64_t signed_count(const Dims& dims) {
    if (dims.empty()) return 1;
    int64_t n = 1;
    for (int64_t d : dims) n = checked_mul(n, d);
    // A zero product counts as 1, so reshape_shape never divides by zero.
    return n == 0 ? 1 : n;
}
}  // namespace

void require_integral_shape(const std::string& node, const std::string& type, const std::string& operand,
                            int64_t dtype) {
    namespace t = ir::tensor;
    const char* named = dtype == t::DT_FLOAT ? "float32" : dtype == t::DT_BOOL ? "bool" : nullptr;
    if (named) fail("[ERROR] " + node + " " + type + " shape " + operand + " is of type " + named + ", not an integer type");
}

namespace {
// What a shape of dimensions that are the bits of a float NaN (a constant whose bytes hold
// float values under an integer type, or a NaN cast to integers by its bits) says of them,
// or nothing.
std::string nan_bits_note(const Dims& dims) {
    for (int64_t d : dims) {
        if (d <= 0 || d > INT32_MAX) continue;  // a positive NaN read as a 32-bit integer
        const auto bits = static_cast<uint32_t>(d);
        // A NaN has all exponent bits set and a nonzero fraction: 2143289344 (0x7FC00000) is
        // reported, but 0x7F800000, which is infinity, is not.
        if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0)
            return "; " + std::to_string(d) +
                   " is the bit pattern of a float NaN: the shape's values are a NaN's bytes read as integers, "
                   "not dimensions";
    }
    return "";
}
}  // namespace

Dims reshape_shape(const Dims& in_shape, const Dims& requested, const std::string& node) {
    auto counted = [&](const Dims& dims, const char* which, int64_t (*count)(const Dims&)) {
        try {
            return count(dims);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Overflow) throw;
            fail("[ERROR] " + node + " Reshape " + which + " " + dims_text(dims) +
                 ": its element count does not fit 64 bits" + nan_bits_note(dims));
        }
    };
    const int64_t in_num = counted(in_shape, "input shape", [](const Dims& d) { return count_at_least_one(d); });
    const int64_t re_num = counted(requested, "shape", signed_count);
    auto refuse = [&]() {
        fail("[ERROR] " + node + " Reshape shape size error, in shape: " + dims_text(in_shape) +
             ", reshape: " + dims_text(requested) + nan_bits_note(requested));
    };
    if (re_num > 0) {
        if (in_num != re_num) refuse();
        return requested;
    }
    // A negative count means an inferred entry. For 12 elements and [4, -1] the count is -4, the
    // quotient -3 and the remainder 0, so -1 becomes 3; [5, -1] leaves a remainder and is refused.
    if (in_num - floor_div(in_num, re_num) * re_num != 0) refuse();
    Dims out;
    for (int64_t d : requested) out.push_back(d > 0 ? d : -floor_div(in_num, re_num));
    return out;
}

Dims range_values(double start, double limit, double delta, const std::string& node) {
    auto whole = [&](double v, const char* what) {
        // The bound lies just under 2^53, so the cast is exact and the differences and products
        // below stay within 64 bits.
        if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 9.0e15)
            fail("[ERROR] " + node + " Range " + what + " must be a whole number");
        return static_cast<int64_t>(v);
    };
    const int64_t s = whole(start, "start"), l = whole(limit, "limit"), d = whole(delta, "delta");
    if (d == 0) fail("[ERROR] " + node + " Range delta must not be 0");
    // The limit is excluded in both directions: 0 to 10 by 3 gives floor(9 / 3) + 1 = 4 values,
    // and 10 to 0 by -3 gives floor(-9 / -3) + 1 = 4 (10, 7, 4, 1).
    int64_t count = d > 0 ? floor_div(l - s - 1, d) + 1 : floor_div(l - s + 1, d) + 1;
    // A step leading away from the limit gives a negative count, such as -5 for 5 to 0 by 1, and
    // means an empty range.
    if (count < 0) count = 0;
    if (count > MAX_RANGE) fail("[ERROR] " + node + " Range of " + std::to_string(count) + " elements is too long");
    Dims out;
    out.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.push_back(s + i * d);
    return out;
}

}  // namespace npu::firstgen
