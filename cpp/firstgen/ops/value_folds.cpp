/*
 * Computes operator results directly from values already held in buffers: rearranging elements,
 * casting them, and element-wise or reducing arithmetic that follows numpy or, for casts,
 * TensorFlow. Folds that depend on axes receive the shape beside the value and view the buffer
 * through in_shape before any element moves. The rearranging folds then mostly pass their result
 * through flat and kept_form, while the arithmetic ones choose a common kind (boolean, integer or
 * floating), compute in int64 or double, and build a new buffer. The functions keep no state
 * between calls, and input they refuse ends in fail_value or fail_type with a message for the
 * user.
 */
#include "value_folds.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <unordered_set>
#include <type_traits>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {
namespace {

// Whether two buffers hold the same elements (one shares the other's); never for empty ones.
bool same_buffer(const ir::Bulk& a, const ir::Bulk& b) {
    // Visits by storage type, so buffers of different element storage are never the same. The size
    // is compared as well as the address because a shorter piece can start at the same element.
    // The test for size above 0 is there because empty vectors may share a null address without
    // being related.
    return a.visit([&](const auto& va) {
        using T = std::decay_t<decltype(*va.data())>;
        const ir::Values<T>* vb = b.as<T>();
        return va.size() > 0 && vb && vb->data() == va.data() && vb->size() == va.size();
    });
}

// Whether the host reads the buffer as it stands (its own element type, or booleans in
// bytes), so a view of it is the buffer itself.
bool read_in_place(const ir::Bulk& b) {
    // The type tag and the storage type can differ: cast_fold keeps Float16 numbers in a float
    // buffer and Int8 ones in an int64 buffer. A view of such a buffer would show the wrong
    // element type, so those answer false here.
    const ir::ElementType type = b.element_type();
    return b.visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        return type == ir::natural_element_type<T>() || (type == ir::ElementType::Bool && std::is_same_v<T, uint8_t>);
    });
}

// numpy's text of a shape: "(2,3)", "(4,)", "()", an unknown entry "newaxis".
std::string shape_tuple(const FoldDims& shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? "," : "") + (shape[i] < 0 ? "newaxis" : std::to_string(shape[i]));
    return out + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

// Any negative entry, not just -1, stands for the unknown size, and one at most is allowed. With
// 12 elements and shape {3,-1}, known is 3 and the result has dims {3,4}. A shape without entries
// leaves known at 1, so it fits exactly one element.
ir::Bulk in_shape(const ir::Bulk& value, const FoldDims& shape) {
    int64_t known = 1;
    // The rank itself is not a valid index, so it marks that no unknown entry has been seen.
    size_t unknown = shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] >= 0) {
            known = checked_mul(known, shape[i]);
        } else if (unknown != shape.size()) {
            fail_value("can only specify one unknown dimension");
        } else {
            unknown = i;
        }
    }
    FoldDims dims = shape;
    // Without an unknown entry the counts must match exactly. With one, known must divide the
    // count; testing known against 0 first avoids a modulo by zero and refuses a shape like
    // {0,-1}, whose unknown size nothing determines.
    const bool fits = unknown == shape.size() ? known == value.count() : known != 0 && value.count() % known == 0;
    if (!fits)
        fail_value("cannot reshape array of size " + std::to_string(value.count()) + " into shape " + shape_tuple(shape));
    if (unknown != shape.size()) dims[unknown] = value.count() / known;
    return value.reshaped(dims);
}

namespace {

// A result that reads the whole value in place, as a numpy view of it taken in: the value's
// own buffer where the host reads it in place, else its elements in the kept form.
ir::Bulk view_of_whole(const ir::Bulk& value) { return read_in_place(value) ? flat(value) : kept_form(flat(value)); }

}  // namespace

ir::Bulk transpose_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& perm) {
    const ir::Bulk moved = ir::transposed(in_shape(value, shape), perm);
    // The comparison needs moved as transposed returned it, before flat and kept_form are applied.
    // When it still reads the whole original buffer, no element has changed place and the value's
    // own buffer can serve as the result.
    if (same_buffer(moved, value)) return view_of_whole(value);
    return kept_form(flat(moved));
}

// The repetitions apply to the axes of `shape`, not to the dims the value happens to carry, which
// is why the reshape comes first.
ir::Bulk tile_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& reps) {
    return kept_form(flat(ir::tiled(in_shape(value, shape), reps)));
}

// Each value is resolved against its own shape, since joined parts may differ in length along the
// axis. The axis is handed on as given, without a range check here.
ir::Bulk concat_fold(const std::vector<ir::Bulk>& values, const std::vector<FoldDims>& shapes, int64_t axis) {
    if (values.size() != shapes.size()) fail_value("[BUG] a join takes one shape per value");
    std::vector<ir::Bulk> parts;
    for (size_t i = 0; i < values.size(); ++i) parts.push_back(in_shape(values[i], shapes[i]));
    return kept_form(flat(ir::concatenated(parts, axis)));
}

ir::Bulk reverse_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& axes) {
    return kept_form(flat(ir::reversed(in_shape(value, shape), axes)));
}

// The indices arrive as a flat list, with their own shape beside it. Their range is not checked at
// this level.
ir::Bulk gather_fold(const ir::Bulk& params, const FoldDims& shape, const FoldDims& indices,
                     const FoldDims& indices_shape) {
    return kept_form(flat(ir::taken(in_shape(params, shape), indices, indices_shape)));
}

namespace {

// The value of `shape`, seen as [outer, parts, inner] at `axis` (negative: from the end),
// read part by part: [parts, outer, inner].
ir::Bulk parts_first(const ir::Bulk& value, const FoldDims& shape, int64_t axis, int64_t parts, const char* what) {
    // For shape {2,6}, axis 1 and 3 parts, outer is 2 and inner is 1, so the value is seen as
    // {2,3,2} and turned into {3,2,2}. With elements 0 to 11 the first part reads 0,1,6,7. The
    // sizes in `shape` must be known, as they are divided and multiplied directly.
    const int64_t rank = static_cast<int64_t>(shape.size());
    if (axis < -rank || axis >= rank)
        fail_value(std::string(what) + " axis " + std::to_string(axis) + " is out of bounds for a value of rank " +
                   std::to_string(rank));
    const size_t k = static_cast<size_t>(axis < 0 ? axis + rank : axis);
    // The test for parts at or below zero must come first, because it keeps the modulo from
    // dividing by zero.
    if (parts <= 0 || shape[k] % parts != 0)
        fail_value(std::string(what) + " of " + std::to_string(shape[k]) + " entries along axis " + std::to_string(axis) +
                   " into " + std::to_string(parts) + " equal parts");
    int64_t outer = 1, inner = 1;
    for (size_t i = 0; i < k; ++i) outer = checked_mul(outer, shape[i]);
    for (size_t i = k + 1; i < shape.size(); ++i) inner = checked_mul(inner, shape[i]);
    // The division is exact after the check above, and it runs before the multiplication by inner:
    // 6 / 3 * 1 gives 2 entries per part and outer index.
    const ir::Bulk seen = in_shape(value, shape).reshaped({outer, parts, shape[k] / parts * inner});
    return kept_form(flat(ir::transposed(seen, {1, 0, 2})));
}

}  // namespace

// The parts come back one after another in a single buffer, so part i is the i-th run of count /
// parts elements.
ir::Bulk split_fold(const ir::Bulk& value, const FoldDims& shape, int64_t axis, int64_t parts) {
    return parts_first(value, shape, axis, parts, "Split");
}

ir::Bulk unpack_fold(const ir::Bulk& value, const FoldDims& shape, int64_t axis, int64_t num) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    const int64_t k = axis < 0 ? axis + rank : axis;
    // Unpack needs as many parts as the axis has entries, where Split only needs an even division.
    // An axis out of range skips this test on purpose of indexing safely, and parts_first then
    // reports it.
    if (k >= 0 && k < rank && shape[static_cast<size_t>(k)] != num)
        fail_value("Unpack of " + std::to_string(shape[static_cast<size_t>(k)]) + " entries along axis " +
                   std::to_string(axis) + " into " + std::to_string(num) + " parts");
    return parts_first(value, shape, axis, num, "Unpack");
}

ir::Bulk pack_fold(const std::vector<ir::Bulk>& values, const std::vector<FoldDims>& shapes, int64_t axis) {
    if (values.empty() || values.size() != shapes.size()) fail_value("[BUG] a stack takes one shape per value");
    // The result has one axis more than the inputs, and the axis is counted in that larger rank.
    // Two values of shape {2,3} packed at -1 give k = 2, parts of shape {2,3,1} and a joined shape
    // of {2,3,2}.
    const int64_t rank = static_cast<int64_t>(shapes[0].size()) + 1;
    if (axis < -rank || axis >= rank)
        fail_value("Pack axis " + std::to_string(axis) + " is out of bounds for a result of rank " + std::to_string(rank));
    const size_t k = static_cast<size_t>(axis < 0 ? axis + rank : axis);
    std::vector<ir::Bulk> parts;
    for (size_t i = 0; i < values.size(); ++i) {
        // Shapes are compared as written, before in_shape resolves them, so {2,-1} and {2,3} count
        // as different even when both describe six elements.
        if (shapes[i] != shapes[0])
            fail_value("Shapes of all inputs must match: values[0].shape = " + list_text(shapes[0]) + " != values[" +
                       std::to_string(i) + "].shape = " + list_text(shapes[i]));
        FoldDims expanded = shapes[i];
        expanded.insert(expanded.begin() + static_cast<std::ptrdiff_t>(k), 1);
        // Converting every part to Float64 lets values of different element types be joined. The
        // joined result is not passed through kept_form, unlike that of concat_fold.
        parts.push_back(ir::converted(in_shape(values[i], shapes[i]), ir::ElementType::Float64).reshaped(expanded));
    }
    return flat(ir::concatenated(parts, static_cast<int64_t>(k)));
}

ir::Bulk part_fold(const ir::Bulk& value, const FoldDims& shape, int64_t port) {
    // This is the take of gather_fold with the single index `port` and an index shape of rank 0.
    return kept_form(flat(ir::taken(in_shape(value, shape), {port}, {})));
}

namespace {

// Python's slice(begin, end, step).indices(n): the first index and the count it takes.
std::pair<int64_t, int64_t> slice_indices(int64_t begin, int64_t end, int64_t step, int64_t n) {
    if (step == 0) fail_value("slice step cannot be zero");
    // These are the limits a bound is clamped to. Walking backwards, a stop of -1 means just
    // before index 0 and a start can be n - 1 at most; walking forwards, the limits are 0 and n.
    const int64_t low = step < 0 ? -1 : 0, high = step < 0 ? n - 1 : n;
    auto clamp = [&](int64_t i) {
        // A negative bound counts from the end. Adding n leaves it below n, so only the lower
        // limit needs testing, just as a bound of 0 or more needs only the upper one.
        if (i < 0) return std::max(checked_add(i, n), low);
        return std::min(i, high);
    };
    const int64_t start = clamp(begin), stop = clamp(end);
    int64_t count = 0;
    // Both formulas round up the distance over the step. Start 1, stop 8 and step 3 give (8 - 1 -
    // 1) / 3 + 1 = 3, for indices 1, 4 and 7. When start does not lie before stop in the walking
    // direction, the count stays 0.
    if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
    if (step < 0 && start > stop) count = (start - stop - 1) / -step + 1;
    return {start, count};
}

}  // namespace

ir::Bulk slice_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& begin, const FoldDims& end,
                    const FoldDims& step) {
    if (begin.size() != shape.size() || end.size() != shape.size() || step.size() != shape.size())
        fail_value("[BUG] a slice takes one begin, end and step per axis");
    const ir::Bulk data = in_shape(value, shape);
    FoldDims out(shape.size()), strides(shape.size());
    int64_t start = 0, along = 1;
    bool in_place = true;  // every axis that keeps more than one entry taken whole, forwards
    // Runs from the innermost axis outwards so that `along` is the row-major distance between
    // neighbours on the current axis. For shape {3,4}, rows 1 to 3 and columns from 3 down by 2
    // with end -1, start becomes 3 + 4 = 7 and the strides {4,-2}, reading elements 7, 5, 11, 9.
    for (size_t i = shape.size(); i-- > 0;) {
        const int64_t n = shape[i];
        // An end of -1 is replaced by -n - 1, so it does not mean the last entry as in Python.
        // With n = 4, begin 3 and step -1 the stop clamps to -1 and entries 3,2,1,0 are taken.
        // With a positive step the stop clamps to 0 and nothing is.
        const auto [first, count] = slice_indices(begin[i], end[i] == -1 ? -n - 1 : end[i], step[i], n);
        out[i] = count;
        strides[i] = checked_mul(along, step[i]);
        // An empty axis is skipped because its first index may be n or -1, which would move start
        // outside the buffer.
        if (count > 0) start = checked_add(start, checked_mul(first, along));
        // The step matters only where more than one entry is taken, so a one-entry axis read with
        // step -1 still counts as in place. An axis of length 1 with nothing taken also passes
        // here, and the test for total above 0 below rules it out.
        in_place = in_place && (count == n || n <= 1) && (count <= 1 || step[i] == 1);
        along = checked_mul(along, n);
    }
    int64_t total = 1;
    for (int64_t d : out) total = checked_mul(total, d);
    if (in_place && total > 0 && total == value.count()) return view_of_whole(value);
    return kept_form(flat(ir::strided(data, out, strides, start)));
}

namespace {

// numpy's astype(int32) of a number truncated toward zero.
int32_t truncated_int32(double v) {
    const double t = std::trunc(v);
    // Written as a negated range test so that NaN, which fails every comparison, takes this branch
    // too. Casting a number outside the range would be undefined behaviour in C++. Truncation has
    // already happened, so -2147483648.9 is still in range.
    if (!(t >= -2147483648.0 && t < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

std::vector<int32_t> int32_numbers(const ir::Bulk& b) {
    return b.visit([](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        std::vector<int32_t> out;
        out.reserve(v.size());
        for (const T& x : v) {
            // Floating numbers are truncated, while integers keep their low 32 bits: 4294967301
            // becomes 5 and -1 stays -1. The steps through unsigned types do that narrowing modulo
            // 2^32.
            if constexpr (std::is_floating_point_v<T>) out.push_back(truncated_int32(x));
            else out.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))));
        }
        return out;
    });
}

}  // namespace

ir::Bulk strided_slice_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& begin, const FoldDims& end,
                            const FoldDims& strides, const ir::StridedSliceMasks& masks) {
    // The result of strided_sliced goes to kept_form without flat, so it is not flattened here as
    // in slice_fold.
    return kept_form(ir::strided_sliced(in_shape(value, shape), begin, end, strides, masks));
}

namespace {

// A number as TensorFlow's Cast kernel makes an integer of it: truncated toward zero (a
// NaN, an infinity or a number beyond int64 gives int64's lowest, as the processor's
// conversion does), then narrowed to `N` as a C cast wraps it.
template <class N, class T>
N cast_integer(T a) {
    if constexpr (std::is_floating_point_v<T>) {
        // The negated test catches NaN as well. The low bits of INT64_MIN are all zero, so for the
        // types narrower than int64 this branch yields 0, and only int64 itself shows the lowest
        // number.
        if (!(a >= -9.2233720368547758e18 && a < 9.2233720368547758e18)) return static_cast<N>(INT64_MIN);
        // Going through int64 makes the narrowing wrap: 300.7 becomes 300 and then 44 as uint8,
        // and -129.5 becomes -129 and then 127 as int8.
        return static_cast<N>(static_cast<int64_t>(a));
    } else {
        return static_cast<N>(a);
    }
}

template <class N, class V>
ir::Bulk cast_integers(const V& v, const ir::Bulk::Dims& dims, ir::ElementType type) {
    std::vector<N> out;
    out.reserve(v.size());
    for (auto a : v) out.push_back(cast_integer<N>(a));
    // in a buffer that holds the type: its own for 16-bit words, int32 and int64, else int64
    if constexpr (std::is_same_v<N, uint16_t> || std::is_same_v<N, int32_t> || std::is_same_v<N, int64_t>) {
        return ir::Bulk(std::move(out), dims).typed(type);
    } else {
        // The numbers were already wrapped to N above and are only then widened, so 300 cast to
        // uint8 is stored as the int64 44 under the type UInt8.
        return ir::Bulk(std::vector<int64_t>(out.begin(), out.end()), dims).typed(type);
    }
}

}  // namespace

// Works on the value's storage type and returns nullopt for a dtype it does not handle, so the
// caller must test the result. That is no error here: nothing is thrown for an unlisted code.
std::optional<ir::Bulk> cast_fold(const ir::Bulk& value, int64_t dtype) {
    using E = ir::ElementType;
    const ir::Bulk::Dims& dims = value.dims();
    return value.visit([&](const auto& v) -> std::optional<ir::Bulk> {
        switch (dtype) {
            case 1: {  // float32
                std::vector<float> out;
                for (auto a : v) out.push_back(static_cast<float>(a));
                return kept_form(flat(ir::Bulk(std::move(out), dims)));
            }
            case 2: {  // float64
                std::vector<double> out;
                for (auto a : v) out.push_back(static_cast<double>(a));
                return kept_form(flat(ir::Bulk(std::move(out), dims)));
            }
            case 19: {  // float16: each number rounded to the nearest half-precision one
                std::vector<float> out;
                // A double is rounded to float first and then to half precision. The numbers stay
                // in a float buffer and only the tag says Float16: 0.1 is stored as
                // 0.0999755859375.
                for (auto a : v) out.push_back(fp16::to_float(fp16::from_float(static_cast<float>(a))));
                return kept_form(flat(ir::Bulk(std::move(out), dims).typed(E::Float16)));
            }
            case 10: {  // bool: whether the number is nonzero
                std::vector<uint8_t> out;
                // NaN compares unequal to 0 and so becomes true, while negative zero becomes
                // false.
                for (auto a : v) out.push_back(a != 0 ? 1 : 0);
                return kept_form(flat(ir::Bulk(std::move(out), dims).typed(E::Bool)));
            }
            case 3: return kept_form(flat(cast_integers<int32_t>(v, dims, E::Int32)));
            case 4: return kept_form(flat(cast_integers<uint8_t>(v, dims, E::UInt8)));
            case 5: return kept_form(flat(cast_integers<int16_t>(v, dims, E::Int16)));
            case 6: return kept_form(flat(cast_integers<int8_t>(v, dims, E::Int8)));
            case 9: return kept_form(flat(cast_integers<int64_t>(v, dims, E::Int64)));
            case 17: return kept_form(flat(cast_integers<uint16_t>(v, dims, E::UInt16)));
            default: return std::nullopt;
        }
    });
}

// Both lists are compared as int32 numbers, so 2.7 in x is dropped by a 2 in y. The order and the
// duplicates of x survive: x = 1, 2.7, 3, 1 and y = 2 give 1, 3, 1. The result holds doubles,
// whatever the type of x.
ir::Bulk list_diff_fold(const ir::Bulk& x, const ir::Bulk& y) {
    const std::vector<int32_t> xs = int32_numbers(x), ys = int32_numbers(y);
    const std::unordered_set<int32_t> drop(ys.begin(), ys.end());
    std::vector<double> kept;
    for (int32_t v : xs)
        if (!drop.count(v)) kept.push_back(v);
    return ir::Bulk(std::move(kept));
}

}  // namespace npu::firstgen

namespace npu::firstgen {
namespace {

// The kind of number numpy gives an array of a value's elements taken as a list.
enum class Kind { Bool, Int, Float };

Kind kind_of(const ir::Bulk& b) {
    const ir::ElementType t = b.element_type();
    if (t == ir::ElementType::Bool) return Kind::Bool;
    return ir::is_floating(t) ? Kind::Float : Kind::Int;
}

// Callers come here only after the floating kind has been handled, so no fraction is lost in the
// conversion.
std::vector<int64_t> integers(const ir::Bulk& b) {
    return b.visit([](const auto& v) { return std::vector<int64_t>(v.begin(), v.end()); });
}

ir::Bulk booleans(std::vector<uint8_t> flags) {
    return ir::Bulk(std::move(flags)).typed(ir::ElementType::Bool);
}

// numpy's text of two shapes that do not broadcast.
[[noreturn]] void fail_broadcast(const FoldDims& a, const FoldDims& b) {
    // The shapes are printed as the caller gave them, without the padding that broadcast adds, and
    // the trailing space belongs to numpy's message.
    fail_value("operands could not be broadcast together with shapes " + shape_tuple(a) + " " + shape_tuple(b) + " ");
}

// The result shape and both operands' strides in it, as numpy broadcasts them.
struct Broadcast {
    // All three have one entry per axis of the result; a shorter operand is padded with leading 1s
    // before its strides are taken.
    FoldDims out, sa, sb;
};

// Shapes are aligned at their last axis. {3,1} and {4} become {3,1} and {1,4} and give {3,4}. The
// sizes are used as given, so they must all be known.
Broadcast broadcast(const FoldDims& a, const FoldDims& b) {
    const size_t rank = std::max(a.size(), b.size());
    auto padded = [rank](const FoldDims& s) {
        FoldDims p(rank - s.size(), 1);
        p.insert(p.end(), s.begin(), s.end());
        return p;
    };
    const FoldDims pa = padded(a), pb = padded(b);
    Broadcast r;
    for (size_t i = 0; i < rank; ++i) {
        if (pa[i] != pb[i] && pa[i] != 1 && pb[i] != 1) fail_broadcast(a, b);
        // A length of 1 yields to the other operand's length, even to 0, so {1} with {0} gives an
        // empty result.
        r.out.push_back(pa[i] == 1 ? pb[i] : pa[i]);
    }
    r.sa = broadcast_strides(pa, r.out);
    r.sb = broadcast_strides(pb, r.out);
    return r;
}

// Here n is the position in the result, and ia and ib are the positions of the two operands'
// elements. A result of rank 0 has a total of 1, so two scalars still make one pair.
template <class T, class F>
std::vector<T> pairwise(const Broadcast& bc, const std::vector<T>& x, const std::vector<T>& y, F f) {
    int64_t total = 1;
    for (int64_t d : bc.out) total = checked_mul(total, d);
    std::vector<T> out(static_cast<size_t>(total));
    for_each_broadcast_pair(bc.out, bc.sa, bc.sb, [&](int64_t n, int64_t ia, int64_t ib) {
        out[static_cast<size_t>(n)] = f(x[static_cast<size_t>(ia)], y[static_cast<size_t>(ib)]);
    });
    return out;
}

template <class F>
std::vector<uint8_t> pairwise_flags(const Broadcast& bc, const std::vector<double>& x, const std::vector<double>& y,
                                    F f) {
    // pairwise returns its operands' own element type, so the flags travel as 1.0 and 0.0 and are
    // narrowed to bytes afterwards.
    const std::vector<double> r = pairwise(bc, x, y, [&](double p, double q) { return f(p, q) ? 1.0 : 0.0; });
    return std::vector<uint8_t>(r.begin(), r.end());
}

// A plain comparison with NaN is false and would return q, so whether NaN survived would depend on
// the operand order. The explicit test makes it win from either side.
double nan_max(double p, double q) { return std::isnan(p) || std::isnan(q) ? NAN : (p > q ? p : q); }
double nan_min(double p, double q) { return std::isnan(p) || std::isnan(q) ? NAN : (p < q ? p : q); }

// Integers raised as numpy raises them: by squaring, wrapping on overflow.
int64_t int_power(int64_t base, int64_t exponent) {
    uint64_t result = 1, b = static_cast<uint64_t>(base);
    for (uint64_t e = static_cast<uint64_t>(exponent); e; e >>= 1) {
        if (e & 1) result *= b;
        b *= b;
    }
    return static_cast<int64_t>(result);
}

// An operation in the common kind of the operands: booleans and integers in 64-bit
// integers (booleans then read back as such), floating numbers in doubles.
ir::Bulk in_common_kind(BinaryFold op, Kind kind, const Broadcast& bc, const ir::Bulk& a, const ir::Bulk& b) {
    // The result is flat, in row-major order of the broadcast shape. binary_fold sends only six
    // operations here, so the default branch of both switches is Pow.
    if (kind == Kind::Float) {
        const std::vector<double> x = a.doubles(), y = b.doubles();
        std::vector<double> r;
        switch (op) {
            case BinaryFold::Add: r = pairwise(bc, x, y, [](double p, double q) { return p + q; }); break;
            case BinaryFold::Sub: r = pairwise(bc, x, y, [](double p, double q) { return p - q; }); break;
            case BinaryFold::Mul: r = pairwise(bc, x, y, [](double p, double q) { return p * q; }); break;
            case BinaryFold::Maximum: r = pairwise(bc, x, y, nan_max); break;
            case BinaryFold::Minimum: r = pairwise(bc, x, y, nan_min); break;
            default: r = pairwise(bc, x, y, [](double p, double q) { return std::pow(p, q); }); break;
        }
        return ir::Bulk(std::move(r));
    }
    const std::vector<int64_t> x = integers(a), y = integers(b);
    std::vector<int64_t> r;
    // The arithmetic is done in unsigned integers because overflow of signed ones is undefined in
    // C++. Maximum and Minimum below stay signed, as they depend on the sign and cannot overflow.
    auto wrap = [](auto f) {  // numpy's integers wrap around
        return [f](int64_t p, int64_t q) {
            return static_cast<int64_t>(f(static_cast<uint64_t>(p), static_cast<uint64_t>(q)));
        };
    };
    switch (op) {
        case BinaryFold::Add: r = pairwise(bc, x, y, wrap([](uint64_t p, uint64_t q) { return p + q; })); break;
        case BinaryFold::Sub: r = pairwise(bc, x, y, wrap([](uint64_t p, uint64_t q) { return p - q; })); break;
        case BinaryFold::Mul: r = pairwise(bc, x, y, wrap([](uint64_t p, uint64_t q) { return p * q; })); break;
        case BinaryFold::Maximum: r = pairwise(bc, x, y, [](int64_t p, int64_t q) { return p > q ? p : q; }); break;
        case BinaryFold::Minimum: r = pairwise(bc, x, y, [](int64_t p, int64_t q) { return p < q ? p : q; }); break;
        default:
            r = pairwise(bc, x, y, [](int64_t p, int64_t q) {
                // Tested for each pair as it is computed, so an empty result raises nothing, while
                // a negative exponent is refused even for base 1.
                if (q < 0) fail_value("Integers to negative integer powers are not allowed.");
                return int_power(p, q);
            });
            break;
    }
    // Pow is left out, so booleans raised to booleans come back as int64 numbers.
    if (kind == Kind::Bool && op != BinaryFold::Pow) {
        // booleans stay booleans: add is "or", multiply "and", the extremes pick one
        std::vector<uint8_t> flags;
        flags.reserve(r.size());
        // True plus true is 2 in the integer result, and this test brings it back to 1.
        for (int64_t v : r) flags.push_back(v != 0);
        return booleans(std::move(flags));
    }
    return ir::Bulk(std::move(r));
}

}  // namespace

ir::Bulk binary_fold(BinaryFold op, const ir::Bulk& a, const FoldDims& a_shape, const ir::Bulk& b,
                     const FoldDims& b_shape) {
    const ir::Bulk x = in_shape(a, a_shape), y = in_shape(b, b_shape);
    const Broadcast bc = broadcast(a_shape, b_shape);
    // Relies on the order of the enumerators, Bool below Int below Float: a boolean with an
    // integer computes as integers, and one floating operand makes both floating.
    const Kind kind = std::max(kind_of(x), kind_of(y));
    switch (op) {
        case BinaryFold::Sub:
            // Only two boolean operands are refused; a boolean minus an integer has kind Int and
            // goes on.
            if (kind == Kind::Bool)
                fail_type("numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the `^` "
                          "operator, or the logical_xor function instead.");
            [[fallthrough]];
        case BinaryFold::Add:
        case BinaryFold::Mul:
        case BinaryFold::Maximum:
        case BinaryFold::Minimum:
        case BinaryFold::Pow: return in_common_kind(op, kind, bc, x, y);
        default: break;
    }
    // From here on everything is computed in double, integers included, so 7 over 2 gives 3.5 and
    // FloorDiv returns 3.0 as a double. Integers beyond 2^53 may be rounded before they are
    // compared or divided.
    const std::vector<double> p = x.doubles(), q = y.doubles();
    switch (op) {
        case BinaryFold::Div: return ir::Bulk(pairwise(bc, p, q, [](double u, double v) { return u / v; }));
        case BinaryFold::FloorDiv:
            return ir::Bulk(pairwise(bc, p, q, [](double u, double v) { return std::floor(u / v); }));
        case BinaryFold::FloorMod:
            // The result takes the sign of the divisor: -7 and 3 give floor(-2.33) = -3 and so -7
            // + 9 = 2. A divisor of 0 gives NaN.
            return ir::Bulk(pairwise(bc, p, q, [](double u, double v) { return u - std::floor(u / v) * v; }));
        case BinaryFold::Less: return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u < v; }));
        case BinaryFold::LessEqual:
            return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u <= v; }));
        case BinaryFold::GreaterEqual:
            return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u >= v; }));
        case BinaryFold::Equal: return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u == v; }));
        case BinaryFold::LogicalAnd:
            // Any number other than zero counts as true, NaN included.
            return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u != 0.0 && v != 0.0; }));
        case BinaryFold::LogicalOr:
            return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return u != 0.0 || v != 0.0; }));
        default:
            // True when exactly one operand is nonzero, so 2 and 3 give false even though they
            // differ.
            return booleans(pairwise_flags(bc, p, q, [](double u, double v) { return (u != 0.0) != (v != 0.0); }));
    }
}

namespace {

template <class F>
ir::Bulk each_double(const ir::Bulk& value, F f) {
    std::vector<double> out = value.doubles();
    for (double& v : out) v = f(v);
    return ir::Bulk(std::move(out), value.dims());
}

// Each element as a binary32 number, op done in binary32.
template <class F>
ir::Bulk each_single(const ir::Bulk& value, F f) {
    // Rounding each operand and result to float makes the digits those of single precision, though
    // the buffer holds doubles: the reciprocal of 3 is 0.3333333432674408.
    std::vector<double> out = value.doubles();
    for (double& v : out) v = static_cast<double>(f(static_cast<float>(v)));
    return ir::Bulk(std::move(out), value.dims());
}

template <class F, class G>
ir::Bulk each_in_kind(const ir::Bulk& value, F on_double, G on_integer) {
    // Booleans take the integer path with the integers and come back as int64 numbers, so Neg of
    // true is -1.
    if (kind_of(value) == Kind::Float) return each_double(value, on_double);
    std::vector<int64_t> out = integers(value);
    for (int64_t& v : out) v = on_integer(v);
    return ir::Bulk(std::move(out), value.dims());
}

}  // namespace

ir::Bulk unary_fold(UnaryFold op, const ir::Bulk& value) {
    switch (op) {
        // For a very negative x the exponential overflows to infinity and the quotient becomes 0,
        // the correct limit.
        case UnaryFold::Sigmoid: return each_double(value, [](double x) { return 1.0 / (1.0 + std::exp(-x)); });
        case UnaryFold::Tanh: return each_double(value, [](double x) { return std::tanh(x); });
        case UnaryFold::Relu:
            // nan_max keeps a NaN input as NaN instead of turning it into 0.
            return each_in_kind(value, [](double x) { return nan_max(x, 0.0); },
                                [](int64_t x) { return x > 0 ? x : int64_t{0}; });
        case UnaryFold::Relu6:
            return each_in_kind(value, [](double x) { return nan_min(nan_max(x, 0.0), 6.0); },
                                [](int64_t x) { return x < 0 ? int64_t{0} : (x > 6 ? int64_t{6} : x); });
        case UnaryFold::Abs:
            // The negation is done unsigned because negating the lowest int64 would overflow. That
            // one number has no positive counterpart and stays as it is.
            return each_in_kind(value, [](double x) { return std::fabs(x); },
                                [](int64_t x) { return x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x; });
        case UnaryFold::Square:
            return each_in_kind(value, [](double x) { return x * x; }, [](int64_t x) {
                return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(x));
            });
        case UnaryFold::Neg:
            return each_in_kind(value, [](double x) { return -x; },
                                [](int64_t x) { return static_cast<int64_t>(0 - static_cast<uint64_t>(x)); });
        case UnaryFold::Reciprocal: return each_single(value, [](float x) { return 1.0f / x; });
        case UnaryFold::Sqrt: return each_single(value, [](float x) { return std::sqrt(x); });
        case UnaryFold::Log: return each_single(value, [](float x) { return std::log(x); });
        case UnaryFold::Rsqrt: return each_single(value, [](float x) { return 1.0f / std::sqrt(x); });
        case UnaryFold::LogicalNot: {
            const std::vector<double> v = value.doubles();
            std::vector<uint8_t> flags;
            flags.reserve(v.size());
            // NaN is not equal to 0.0, so it counts as true and its negation is false.
            for (double x : v) flags.push_back(x == 0.0);
            return ir::Bulk(std::move(flags), value.dims()).typed(ir::ElementType::Bool);
        }
    }
    // Every case above returns, so this is reached only by a number outside the enumeration.
    fail("[BUG] unknown element-wise fold");
}

namespace {

// For every element of a value of `shape`, in row-major order, the index of its element in
// the reduction over `axes`, and the number of those elements.
std::vector<size_t> reduced_positions(const FoldDims& shape, const FoldDims& axes, size_t& out_count) {
    // Reduced axes keep stride 0, so moving along them stays on the same result element. For shape
    // {2,3} over axis 1 the strides are {1,0} and the positions 0,0,0,1,1,1; over axis 0 they are
    // {0,1} and 0,1,2,0,1,2.
    std::vector<bool> reduced(shape.size(), false);
    // Axes must already be counted from the front. A negative one converts to a huge index and
    // at() throws, as for one past the rank; a repeated axis changes nothing.
    for (int64_t a : axes) reduced.at(static_cast<size_t>(a)) = true;
    std::vector<int64_t> stride(shape.size(), 0);
    int64_t out = 1;
    for (size_t d = shape.size(); d-- > 0;)
        if (!reduced[d]) {
            stride[d] = out;
            out = checked_mul(out, shape[d]);
        }
    out_count = static_cast<size_t>(out);
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d);
    std::vector<size_t> at(static_cast<size_t>(n));
    std::vector<int64_t> index(shape.size(), 0);
    for (size_t flat = 0; flat < at.size(); ++flat) {
        int64_t o = 0;
        for (size_t d = 0; d < shape.size(); ++d) o += index[d] * stride[d];
        at[flat] = static_cast<size_t>(o);
        // Advances the index like an odometer: the last axis moves first, and an axis that reaches
        // its length returns to 0 and carries into the one before it.
        for (size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return at;
}

// `counts` ends up with the number of elements that went into each result, which reduce_fold needs
// for Mean. A result no element reaches keeps `start`.
template <class T, class Combine>
std::vector<T> combined(const std::vector<T>& x, const std::vector<size_t>& at, size_t out_count, T start,
                        Combine combine, std::vector<int64_t>& counts) {
    std::vector<T> out(out_count, start);
    counts.assign(out_count, 0);
    for (size_t i = 0; i < x.size(); ++i) {
        // Only a NaN differs from itself, so this tells a NaN start from a real one. The first
        // element then replaces it, because combining with NaN would make the whole result NaN.
        out[at[i]] = counts[at[i]] == 0 && start != start ? x[i] : combine(out[at[i]], x[i]);
        ++counts[at[i]];
    }
    return out;
}

}  // namespace

ir::Bulk reduce_fold(ReduceFold op, const ir::Bulk& value, const FoldDims& shape, const FoldDims& axes) {
    const ir::Bulk seen = in_shape(value, shape);
    size_t out_count = 0;
    const std::vector<size_t> at = reduced_positions(shape, axes, out_count);
    std::vector<int64_t> counts;
    const Kind kind = kind_of(seen);
    const bool single = seen.element_type() == ir::ElementType::Float32;
    const bool extreme = op == ReduceFold::Max || op == ReduceFold::Min;
    // Raised only when there are results to fill and nothing to fill them from, as for shape {2,0}
    // over axis 1. The same shape over axis 0 has no results and passes. Sum and Prod need no such
    // test, since they have 0 and 1 to return.
    if (extreme && out_count > 0 && at.empty())
        fail_value(std::string("zero-size array to reduction operation ") + (op == ReduceFold::Max ? "maximum" : "minimum") +
                   " which has no identity");
    // Mean comes here for integers and booleans too, since its result is seldom whole.
    if (kind == Kind::Float || op == ReduceFold::Mean) {
        const std::vector<double> x = seen.doubles();
        std::vector<double> out;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        switch (op) {
            case ReduceFold::Sum: case ReduceFold::Mean:
                out = combined(x, at, out_count, 0.0, [](double a, double b) { return a + b; }, counts);
                break;
            case ReduceFold::Prod: out = combined(x, at, out_count, 1.0, [](double a, double b) { return a * b; }, counts); break;
            case ReduceFold::Max:
                // std::max alone could lose a NaN depending on the argument order, so a NaN on
                // either side is made to stick.
                out = combined(x, at, out_count, nan, [nan](double a, double b) { return a != a || b != b ? nan : std::max(a, b); }, counts);
                break;
            case ReduceFold::Min:
                out = combined(x, at, out_count, nan, [nan](double a, double b) { return a != a || b != b ? nan : std::min(a, b); }, counts);
                break;
        }
        if (op == ReduceFold::Mean)
            for (size_t i = 0; i < out.size(); ++i) out[i] /= static_cast<double>(counts[i]);
        // Float32 input is accumulated in double and rounded to float once at the end, which loses
        // less than rounding at each step. Other floating types and the means of integers stay
        // double.
        if (single) {
            std::vector<float> narrow(out.begin(), out.end());
            return ir::Bulk(std::move(narrow));
        }
        return ir::Bulk(std::move(out));
    }
    // Booleans become 0 and 1 here, so their Sum counts the true ones. The conversion must give
    // int64 storage, because the next line dereferences as<int64_t>() without a test.
    const ir::Bulk whole = ir::converted(seen, ir::ElementType::Int64);
    const std::vector<int64_t> x(whole.as<int64_t>()->begin(), whole.as<int64_t>()->end());
    // The lowest and highest int64 are neutral starts for Max and Min: the first element combined
    // with them always wins or equals them.
    const int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    auto wrap = [](int64_t a, int64_t b, bool times) {
        const uint64_t r = times ? static_cast<uint64_t>(a) * static_cast<uint64_t>(b) : static_cast<uint64_t>(a) + static_cast<uint64_t>(b);
        return static_cast<int64_t>(r);
    };
    std::vector<int64_t> out;
    switch (op) {
        case ReduceFold::Sum: out = combined(x, at, out_count, int64_t{0}, [&](int64_t a, int64_t b) { return wrap(a, b, false); }, counts); break;
        case ReduceFold::Prod: out = combined(x, at, out_count, int64_t{1}, [&](int64_t a, int64_t b) { return wrap(a, b, true); }, counts); break;
        case ReduceFold::Max: out = combined(x, at, out_count, low, [](int64_t a, int64_t b) { return std::max(a, b); }, counts); break;
        case ReduceFold::Min: out = combined(x, at, out_count, high, [](int64_t a, int64_t b) { return std::min(a, b); }, counts); break;
        // Mean has already returned from the floating branch; the case only completes the switch.
        case ReduceFold::Mean: break;
    }
    // The extremes of booleans are again 0 or 1 and keep the boolean type. Sum and Prod keep
    // int64, so three true elements sum to 3.
    if (kind == Kind::Bool && extreme) {
        std::vector<uint8_t> flags(out.begin(), out.end());
        return ir::Bulk(std::move(flags)).typed(ir::ElementType::Bool);
    }
    return ir::Bulk(std::move(out));
}

}  // namespace npu::firstgen
