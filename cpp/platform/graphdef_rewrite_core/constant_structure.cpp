// Integer arithmetic, Range, Pack, ConcatV2 and MatMul over constants, as TensorFlow's CPU
// kernels compute them.
#include "constant_structure.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "lowering/ops/matmul.hpp"

namespace npu::graphdef_rewrite {
namespace {

using IntegerBinary = int64_t (*)(int64_t, int64_t);

// TensorFlow's integer kernels: a floor division and its modulus take the divisor's sign
// (FloorDiv, FloorMod); Div truncates.
int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates, so an inexact quotient of operands with unlike signs sits one too
    // high: -7 / 2 gives -3 with remainder -1, and the result becomes -4. Neither this nor the
    // remainder below may be given a zero divisor or the least int64 with -1; integer_arithmetic
    // screens out both first.
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// An integer Div truncates toward zero, as TensorFlow's integer kernel divides.
int64_t truncating_div(int64_t a, int64_t b) { return a / b; }
int64_t floor_mod(int64_t a, int64_t b) {
    // The C++ remainder has the dividend's sign, so it is moved by one divisor when the signs
    // differ: -7 by 2 leaves -1 and returns 1, while 7 by -2 leaves 1 and returns -1.
    const int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

const std::map<std::string, IntegerBinary>& integer_ops() {
    // Sums, differences and products go through uint64_t because signed overflow is undefined in
    // C++. Each entry works in 64 bits whatever the tensor's type, so the caller must still narrow
    // the result with wrapped().
    static const std::map<std::string, IntegerBinary> ops = {
        {"Add", [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }},
        {"AddV2", [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }},
        {"Sub", [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }},
        {"Mul", [](int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }},
        {"Maximum", [](int64_t a, int64_t b) { return a < b ? b : a; }},
        {"Minimum", [](int64_t a, int64_t b) { return b < a ? b : a; }},
        {"FloorDiv", floor_div},
        {"FloorMod", floor_mod},
        {"Div", truncating_div},
    };
    return ops;
}

bool divides(const std::string& op) { return op == "FloorDiv" || op == "FloorMod" || op == "Div"; }

// A value of the type: int32 wraps as two's complement.
int64_t wrapped(int dtype, int64_t v) {
    // For int32, 2147483648 becomes -2147483648; a value of another type passes through unchanged.
    return dtype == 3 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)))) : v;
}

}  // namespace

// Zero means the op is not handled here. Neg is answered apart because the table holds binary
// functions only.
int integer_arity(const std::string& op) {
    if (op == "Neg") return 1;
    return integer_ops().count(op) ? 2 : 0;
}

std::optional<IntTensor> integer_arithmetic(const std::string& op, const std::vector<const IntTensor*>& inputs) {
    const int arity = integer_arity(op);
    if (arity == 0 || inputs.size() != static_cast<size_t>(arity)) return std::nullopt;
    // The null test comes first, so inputs[0] is known to be non-null by the time its type is
    // read. Matching the value count to the shape keeps the element indexing below within bounds.
    for (const IntTensor* t : inputs)
        if (!t || t->dtype != inputs[0]->dtype || static_cast<int64_t>(t->values.size()) != broadcast_count(t->shape))
            return std::nullopt;
    const int dtype = inputs[0]->dtype;
    IntTensor out;
    out.dtype = dtype;
    // Neg subtracts from an unsigned zero, so the type's least value negates to itself instead of
    // overflowing.
    if (arity == 1) {
        out.shape = inputs[0]->shape;
        for (int64_t v : inputs[0]->values) out.values.push_back(wrapped(dtype, static_cast<int64_t>(0ULL - static_cast<uint64_t>(v))));
        return out;
    }
    const IntTensor &a = *inputs[0], &b = *inputs[1];
    std::optional<std::vector<int64_t>> shape = broadcast_shape(a.shape, b.shape);
    if (!shape) return std::nullopt;
    // A zero anywhere in the divisor refuses the whole operation, before a single element is
    // divided.
    if (divides(op))
        for (int64_t v : b.values)
            if (v == 0) return std::nullopt;
    const IntegerBinary f = integer_ops().at(op);
    out.shape = *shape;
    out.values.resize(static_cast<size_t>(broadcast_count(out.shape)));
    // the one quotient that overflows, the type's least value by -1, wraps to itself
    const int64_t least = dtype == 3 ? INT32_MIN : INT64_MIN;
    for_each_broadcast(a.shape, b.shape, out.shape, [&](int64_t i, int64_t ia, int64_t ib) {
        const int64_t x = a.values[static_cast<size_t>(ia)], y = b.values[static_cast<size_t>(ib)];
        // For int64 this quotient must not reach f, since the machine division is undefined there.
        // The quotient is then x itself and the remainder 0.
        const bool overflow = divides(op) && y == -1 && x == least;
        out.values[static_cast<size_t>(i)] = wrapped(dtype, overflow ? (op == "FloorMod" ? 0 : x) : f(x, y));
    });
    return out;
}

std::optional<int64_t> range_size(int64_t start, int64_t limit, int64_t delta) {
    // A step of zero or one pointing away from the limit has no size, but start equal to limit is
    // a valid empty range of size 0.
    if (delta == 0 || (delta > 0 && start > limit) || (delta < 0 && start < limit)) return std::nullopt;
    // ceil(|limit - start| / |delta|), by integer division as TensorFlow's kernel counts integers
    const uint64_t span = start < limit ? static_cast<uint64_t>(limit) - static_cast<uint64_t>(start)
                                        : static_cast<uint64_t>(start) - static_cast<uint64_t>(limit);
    // Negating in unsigned arithmetic also gives the right magnitude for the least int64. With
    // start 10, limit 3 and delta -3, the span is 7 and the step 3, so the size is 2 + 1 = 3: the
    // values 10, 7 and 4.
    const uint64_t step = delta < 0 ? 0ULL - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    const uint64_t size = span / step + (span % step != 0 ? 1 : 0);
    // The span can need all 64 unsigned bits, so a count too large for the signed result is
    // refused.
    if (size > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(size);
}

std::optional<IntTensor> integer_range(int dtype, int64_t start, int64_t limit, int64_t delta, int64_t max_elements) {
    const std::optional<int64_t> size = range_size(start, limit, delta);
    // The cap is tested before values are produced, so a huge range costs no memory.
    if (!size || *size > max_elements) return std::nullopt;
    IntTensor out;
    out.dtype = dtype;
    out.shape = {*size};
    int64_t v = start;
    // v is advanced once more after the last element, which may pass the int64 limit; the unsigned
    // addition keeps that step defined.
    for (int64_t k = 0; k < *size; ++k, v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(delta)))
        out.values.push_back(wrapped(dtype, v));
    return out;
}

// Returns the result's shape with the axis made non-negative, the form that joined() needs.
// Stacking two {2, 3} shapes at axis -1 gives {2, 3, 2} and axis 2; concatenating {2, 3} and {4,
// 3} at axis 0 gives {6, 3}.
std::optional<std::pair<std::vector<int64_t>, int64_t>> joined_shape(
    const std::vector<const std::vector<int64_t>*>& shapes, int64_t axis, bool stacked) {
    if (shapes.empty()) return std::nullopt;
    const std::vector<int64_t>& first = *shapes[0];
    // Stacking adds a dimension, so the axis is judged against the result's rank: scalars can be
    // stacked at axis 0 but not concatenated.
    const auto rank = static_cast<int64_t>(first.size()) + (stacked ? 1 : 0);
    if (axis < -rank || axis >= rank || rank == 0) return std::nullopt;
    if (axis < 0) axis += rank;
    std::vector<int64_t> out = first;
    for (const std::vector<int64_t>* s : shapes) {
        if (s->size() != first.size()) return std::nullopt;
        for (size_t k = 0; k < s->size(); ++k)
            if ((*s)[k] < 0 || ((stacked || static_cast<int64_t>(k) != axis) && (*s)[k] != first[k]))
                return std::nullopt;
    }
    if (stacked) {
        out.insert(out.begin() + axis, static_cast<int64_t>(shapes.size()));
    } else {
        // Cleared first because the sum below includes the first shape again.
        out[static_cast<size_t>(axis)] = 0;
        for (const std::vector<int64_t>* s : shapes) out[static_cast<size_t>(axis)] += (*s)[static_cast<size_t>(axis)];
    }
    return std::make_pair(std::move(out), axis);
}

template <class T>
std::vector<T> joined(const std::vector<const std::vector<T>*>& parts,
                      const std::vector<const std::vector<int64_t>*>& shapes, int64_t axis) {
    // Each part is `outer` runs of its elements from `axis` on, the runs of the parts taken
    // in turn (Pack's parts lack the new dimension, so their runs start at the same place).
    int64_t outer = 1;
    // The first shape stands for all of them here, as joined_shape has required equal dimensions
    // ahead of the axis.
    for (int64_t k = 0; k < axis; ++k) outer *= (*shapes[0])[static_cast<size_t>(k)];
    std::vector<int64_t> run;
    size_t total = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        // Stays 1 when vectors are stacked at their last axis, which interleaves them: {1, 2} and
        // {3, 4} at axis 1 give 1, 3, 2, 4. Concatenating {2, 1} and {2, 2} at axis 1 instead
        // takes runs of 1 and 2, twice.
        int64_t n = 1;
        for (size_t k = static_cast<size_t>(axis); k < shapes[p]->size(); ++k) n *= (*shapes[p])[k];
        run.push_back(n);
        total += parts[p]->size();
    }
    std::vector<T> out;
    out.reserve(total);
    for (int64_t o = 0; o < outer; ++o)
        for (size_t p = 0; p < parts.size(); ++p)
            out.insert(out.end(), parts[p]->begin() + o * run[p], parts[p]->begin() + (o + 1) * run[p]);
    return out;
}

// The template bodies live in this source file, so other sources can link only against the element
// types instantiated here.
template std::vector<float> joined(const std::vector<const std::vector<float>*>&,
                                   const std::vector<const std::vector<int64_t>*>&, int64_t);
template std::vector<int64_t> joined(const std::vector<const std::vector<int64_t>*>&,
                                     const std::vector<const std::vector<int64_t>*>&, int64_t);

// Output axis k is input axis perm[k]. The caller must pass a true permutation of the axes and as
// many values as the shape holds, since neither is checked.
template <class T>
std::vector<T> permuted(const std::vector<T>& values, const std::vector<int64_t>& shape,
                        const std::vector<int64_t>& perm) {
    const size_t rank = shape.size();
    std::vector<int64_t> stride(rank, 1);  // of the input, by its axis
    for (size_t k = rank; k-- > 1;) stride[k - 1] = stride[k] * shape[k];
    std::vector<int64_t> out_dims(rank), out_stride(rank);  // the output's, as input strides
    for (size_t k = 0; k < rank; ++k) {
        out_dims[k] = shape[static_cast<size_t>(perm[k])];
        out_stride[k] = stride[static_cast<size_t>(perm[k])];
    }
    std::vector<T> out;
    out.reserve(values.size());
    if (values.empty()) return out;
    std::vector<int64_t> at(rank, 0);  // the output index, counted row-major
    int64_t from = 0;
    // Shape {2, 3} with perm {1, 0} has input strides {3, 1}, hence output dims {3, 2} and strides
    // {1, 3}, and reads positions 0, 3, 1, 4, 2, 5.
    for (size_t n = 0; n < values.size(); ++n) {
        out.push_back(values[static_cast<size_t>(from)]);
        // Works like an odometer: the last axis steps first, and an axis that reaches its end is
        // rewound to 0 and carries into the one before it. This keeps `from` in step with `at`
        // without recomputing it from the whole index.
        for (size_t k = rank; k-- > 0;) {
            from += out_stride[k];
            if (++at[k] < out_dims[k]) break;
            from -= out_stride[k] * out_dims[k];
            at[k] = 0;
        }
    }
    return out;
}

template std::vector<float> permuted(const std::vector<float>&, const std::vector<int64_t>&, const std::vector<int64_t>&);
template std::vector<int64_t> permuted(const std::vector<int64_t>&, const std::vector<int64_t>&,
                                       const std::vector<int64_t>&);

std::optional<FloatTensor> matrix_product(const FloatTensor& a, const FloatTensor& b, bool transpose_a,
                                          bool transpose_b) {
    if (a.shape.size() != 2 || b.shape.size() != 2) return std::nullopt;
    const int64_t rows = transpose_a ? a.shape[1] : a.shape[0], inner = transpose_a ? a.shape[0] : a.shape[1];
    const int64_t inner_b = transpose_b ? b.shape[1] : b.shape[0], cols = transpose_b ? b.shape[0] : b.shape[1];
    // The count checks are what make the unchecked indexing in factor valid.
    if (inner != inner_b || rows < 0 || cols < 0 || inner < 0 ||
        static_cast<int64_t>(a.values.size()) != rows * inner || static_cast<int64_t>(b.values.size()) != inner * cols)
        return std::nullopt;
    // denormals read and written as zero, as under TensorFlow's flush-to-zero mode; each
    // product of two floats is exact in double, summed in order of the inner index
    auto flushed = [](float v) { return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v; };
    // Copies an operand into row-major outer by in order, so the product below needs no transpose
    // flags. For a 2x3 `a` that is transposed, outer is 3 and in is 2, and element (2, 1) comes
    // from position 1 * 3 + 2 = 5.
    auto factor = [&](const std::vector<float>& v, int64_t outer, int64_t in, bool transposed) {
        std::vector<double> out(v.size());
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t k = 0; k < in; ++k)
                out[static_cast<size_t>(o * in + k)] =
                    flushed(v[static_cast<size_t>(transposed ? k * outer + o : o * in + k)]);
        return ir::Bulk(std::move(out));
    };
    const std::vector<double> sums =
        lower::ops::matmul_values(factor(a.values, rows, inner, transpose_a),
                                  factor(b.values, inner, cols, transpose_b), rows, inner, cols)
            .doubles();
    FloatTensor out{{rows, cols}, std::vector<float>(sums.size())};
    // Each sum is rounded to float once, when complete. A sum that is normal in double, such as
    // 1e-40, can turn denormal in that step, so the result is flushed again, keeping its sign.
    for (size_t i = 0; i < sums.size(); ++i) out.values[i] = flushed(static_cast<float>(sums[i]));
    return out;
}

}  // namespace npu::graphdef_rewrite
