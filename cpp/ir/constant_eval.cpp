// The compiler's own evaluator of TensorFlow operations over compile-time values.
//
// Values are computed over one working form per element kind: floating elements as doubles
// (each float32 or float16 result rounded to its type after every operation: a sum,
// difference, product, quotient or square root computed in double precision and rounded
// once to float32 is the float32 operation's own result), integers and bools as int64
// (each result wrapped to its type's width).
#include "ir/constant_eval.hpp"
#include "ir/tensor_decode.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <set>

#include "common/fp16.hpp"
#include "common/number_text.hpp"
#include "common/shape_math.hpp"
#include "ir/strided_slice.hpp"

namespace npu::ir::constant_eval {
namespace {

using Dims = Bulk::Dims;

// Declared noreturn so that a function may end in a call to it without a return value, as
// float_binary and evaluate do. The reasons are clauses about the operation ("its axis ..."), not
// full sentences, and strided_slice lets the exception type through untouched so that the wording
// survives.
[[noreturn]] void refuse(const std::string& reason) { throw ConstantRefused(reason); }

// Used in refusal messages for shapes and for plain lists of integers alike, since both are
// vectors of int64.
std::string dims_text(const Dims& d) { return list_text(d); }

// A value in its working form.
struct Num {
    // The type decides which of the two vectors holds the elements, in row-major order; the other
    // stays empty. Code that reads f for an integer type, or i for a floating one, therefore
    // indexes an empty vector, so each use is preceded by a test of floating() or by a check of
    // the type.
    ElementType type = ElementType::Float32;
    Dims dims;
    std::vector<double> f;   // floating types
    std::vector<int64_t> i;  // integers and bools

    bool floating() const { return is_floating(type); }
    size_t size() const { return floating() ? f.size() : i.size(); }
    double at(size_t k) const { return floating() ? f[k] : static_cast<double>(i[k]); }
};

// The number of elements of a shape: 1 for a scalar, whose dims are empty, and 0 as soon as one
// dimension is 0. It is also the gate before memory is taken: empty_like and each_index call it
// first, so a negative or oversized shape is refused before a vector is allocated for it.
int64_t count_of(const Dims& dims) {
    int64_t n = 1;
    for (int64_t d : dims) {
        if (d < 0) refuse("a dimension of " + dims_text(dims) + " is negative");
        n = checked_mul(n, d);
    }
    // The limit is 2^28 = 268435456 elements; exactly that many still pass. It counts elements,
    // not bytes, whatever the element type.
    if (n > (int64_t(1) << 28)) refuse("its result of shape " + dims_text(dims) + " holds more elements than an NPU address space");
    return n;
}

// A float32 result as TensorFlow's CPU kernels store it: rounded, a denormal flushed to zero.
double to_float32(double x) {
    // The cast rounds to the nearest float32, then a nonzero result below FLT_MIN (about 1.18e-38)
    // becomes a zero that keeps its sign: 1e-40 gives 0.0 and -1e-40 gives -0.0. A NaN fails the
    // comparison and passes through.
    const float f = static_cast<float>(x);
    if (f != 0.0f && std::fabs(f) < FLT_MIN) return std::copysign(0.0, static_cast<double>(f));
    return f;
}

// The step that keeps floating results honest: the operations compute in double, and whatever they
// store goes through here first. Float16 is reached by way of float32 and has no flush of its own
// here, while Float64 takes the default branch and is left as it is.
double rounded(ElementType t, double x) {
    switch (t) {
        case ElementType::Float32: return to_float32(x);
        case ElementType::Float16: return fp16::to_float(fp16::from_float(static_cast<float>(x)));
        default: return x;
    }
}

// Keeps the low bits of x and reads them in the type's own signedness: 300 as UInt8 gives 44, 200
// as Int8 gives -56. Because the int64 arithmetic is itself modulo 2^64, wrapping once at the end
// gives the same bits as wrapping at every step of a sum or product. Bool is the exception: any
// nonzero value becomes 1, so 256 is true, not 0.
int64_t wrapped(ElementType t, int64_t x) {
    switch (t) {
        case ElementType::Bool: return x != 0;
        case ElementType::UInt8: return static_cast<uint8_t>(x);
        case ElementType::Int8: return static_cast<int8_t>(x);
        case ElementType::Int16: return static_cast<int16_t>(x);
        case ElementType::UInt16: return static_cast<uint16_t>(x);
        case ElementType::Int32: return static_cast<int32_t>(static_cast<uint32_t>(x));
        default: return x;
    }
}

// The way in for operands, with bulk_of as the way out. It builds a separate copy, so unary and
// softmax can overwrite its elements in place without touching the input.
Num num_of(const Bulk& b) {
    Num n;
    n.type = b.element_type();
    n.dims = b.dims();
    if (n.floating()) {
        n.f = b.doubles();
        // float32 inputs read with denormals as zero, as TensorFlow's kernels read them
        if (n.type == ElementType::Float32)
            for (double& x : n.f) x = to_float32(x);
    } else {
        // The lambda is generic because the storage type behind an integer or bool Bulk varies;
        // each variant is widened to int64 here, so the rest of the evaluator needs a single
        // integer path.
        b.visit([&](const auto& v) {
            n.i.reserve(v.size());
            for (auto x : v) n.i.push_back(static_cast<int64_t>(x));
        });
    }
    return n;
}

// Turns a working value back into a Bulk. The narrowing copies below do no rounding or wrapping of
// their own beyond the plain conversion, so the elements must already have gone through rounded or
// wrapped. Taking n by value lets the double and int64 vectors be moved out rather than copied.
Bulk bulk_of(Num n) {
    switch (n.type) {
        case ElementType::Float64: return Bulk(std::move(n.f), n.dims);
        case ElementType::Float32:
        // Several types share a wider storage vector: Float16 is kept as floats, Int16 and Int8 as
        // int32_t, Bool as uint8_t. The call to typed then records the real element type; without
        // it an Int8 result would come out labelled by its storage.
        case ElementType::Float16: {
            std::vector<float> v(n.f.begin(), n.f.end());
            return Bulk(std::move(v), n.dims).typed(n.type);
        }
        case ElementType::Int64: return Bulk(std::move(n.i), n.dims);
        case ElementType::Int32:
        case ElementType::Int16:
        case ElementType::Int8: {
            std::vector<int32_t> v(n.i.begin(), n.i.end());
            return Bulk(std::move(v), n.dims).typed(n.type);
        }
        case ElementType::UInt16: {
            std::vector<uint16_t> v(n.i.begin(), n.i.end());
            return Bulk(std::move(v), n.dims);
        }
        case ElementType::UInt8:
        case ElementType::Bool: {
            std::vector<uint8_t> v(n.i.begin(), n.i.end());
            return Bulk(std::move(v), n.dims).typed(n.type);
        }
    }
    // Reached only by an enumerator that has no case above. A new element type needs a case here
    // as well as in wrapped or rounded and in the two dtype tables further down.
    refuse("an element type the evaluator does not hold");
}

// Makes the zero-filled result that operations write into. count_of runs before the assignment, so
// a bad shape is refused without allocating, and a shape holding a 0 gives an empty vector that
// the filling loops simply skip.
Num empty_like(ElementType type, Dims dims) {
    Num n;
    n.type = type;
    n.dims = std::move(dims);
    const size_t k = static_cast<size_t>(count_of(n.dims));
    if (n.floating()) n.f.assign(k, 0.0);
    else n.i.assign(k, 0);
    return n;
}

// Element `from` of `a` into element `to` of `out` (the same kind).
void copy_element(const Num& a, size_t from, Num& out, size_t to) {
    // A raw copy with no conversion, so the two values need the same element type and not merely
    // the same kind: an int32 of 300 copied into an Int8 value would stay 300. The callers ensure
    // this by creating out with a's type or by comparing the types first.
    if (out.floating()) out.f[to] = a.f[from];
    else out.i[to] = a.i[from];
}

std::string type_text(ElementType t) { return data_type_name(data_type_of(t)); }

// ---- operands ------------------------------------------------------------------------

void count_inputs(const std::vector<Bulk>& in, size_t n, const std::string& op) {
    // Has to run before an operation indexes its inputs, because the handlers read in[0], in[1]
    // and so on without a bounds check.
    if (in.size() != n)
        refuse(op + " takes " + std::to_string(n) + " inputs, and has " + std::to_string(in.size()));
}

// The integers of an integer operand (a shape, axes, indices, paddings).
std::vector<int64_t> integers(const Bulk& b, const std::string& what) {
    // Returns the elements flattened in row-major order and drops the shape, so a caller that
    // cares about the rank checks it on the Bulk itself, as pad does for its [rank, 2] paddings
    // and gather for the shape of its indices.
    if (!is_integral(b.element_type()))
        refuse("its " + what + " is of type " + type_text(b.element_type()) + ", not an integer type");
    return num_of(b).i;
}

int64_t scalar_integer(const Bulk& b, const std::string& what) {
    // Accepts a true scalar and also a vector of one element; a shape such as [1, 1] is refused
    // although it holds one value.
    const std::vector<int64_t> v = integers(b, what);
    if (v.size() != 1 || b.dims().size() > 1) refuse("its " + what + " of shape " + dims_text(b.dims()) + " is not a scalar");
    return v[0];
}

// The test is for a rank above 1, so a scalar passes and is read as a list of one entry. ReverseV2
// can thus name its single axis by a scalar.
std::vector<int64_t> vector_integers(const Bulk& b, const std::string& what) {
    if (b.dims().size() > 1) refuse("its " + what + " of shape " + dims_text(b.dims()) + " is not a vector");
    return integers(b, what);
}

// Maps an axis counted from either end to an index that is in range for dims: with rank 3, -1
// becomes 2 and -3 becomes 0. With rank 0 the permitted range is empty, so every axis of a scalar
// is refused. The result can be used as an index without another check.
size_t axis_in(int64_t axis, size_t rank, const std::string& what) {
    const auto r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        refuse("its " + what + " " + std::to_string(axis) + " is outside [" + std::to_string(-r) + ", " +
               std::to_string(r) + ")");
    return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

// Row-major distances, in elements, between neighbours along each dimension, built from the last
// one backwards: [2, 3, 4] gives [12, 4, 1]. The loop condition also handles ranks 0 and 1, where
// there is nothing to multiply and the initial ones stand.
Dims strides_of(const Dims& dims) {
    Dims s(dims.size(), 1);
    for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
    return s;
}

// Calls f(flat index, index of each dimension) over every element of `dims`, row-major.
void each_index(const Dims& dims, const std::function<void(size_t, const Dims&)>& f) {
    // A scalar calls f once with an empty index, and a shape with a 0 never calls it. Callers
    // depend on both: tile takes a remainder by the input's dimension, which is only sound because
    // a dimension of 0 leaves no element to visit.
    const int64_t n = count_of(dims);
    Dims pos(dims.size(), 0);
    for (int64_t k = 0; k < n; ++k) {
        f(static_cast<size_t>(k), pos);
        // Counts like an odometer: the last dimension moves first, and one that reaches its size
        // returns to 0 and carries to the dimension on its left. For [2, 3], index (0, 2) is
        // followed by (1, 0). The row-major order is a promise that broadcast_to relies on.
        for (size_t d = dims.size(); d-- > 0;) {
            if (++pos[d] < dims[d]) break;
            pos[d] = 0;
        }
    }
}

// ---- broadcasting --------------------------------------------------------------------

Dims broadcast_dims(const Dims& a, const Dims& b) {
    // Shapes are aligned at their last dimension and missing leading dimensions count as 1: [8, 1,
    // 6] with [7, 1] gives [8, 7, 6]. Only a 1 stretches, so 3 against 6 is refused, while 0
    // against 1 gives 0 and an empty result.
    const size_t rank = std::max(a.size(), b.size());
    Dims out(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            refuse("its operands of shapes " + dims_text(a) + " and " + dims_text(b) + " do not broadcast");
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// For each element of `out`, the element of a value of `in` it reads (aligned at the last
// dimension, a dimension of 1 read at 0).
std::vector<size_t> broadcast_reads(const Dims& in, const Dims& out) {
    // Needs in to be already known to broadcast to out, with no more dimensions than out, since
    // neither is checked here. Leading dimensions that in lacks keep stride 0, and so do those of
    // size 1, so moving along them reads the same element again. For in [3, 1] and out [2, 3, 4]
    // the strides are [0, 1, 0], and index (1, 2, 3) reads element 2.
    Dims strides(out.size(), 0);
    int64_t stride = 1;
    for (size_t k = in.size(); k-- > 0;) {
        strides[k + (out.size() - in.size())] = in[k] == 1 ? 0 : stride;
        stride *= in[k];
    }
    // The table holds one entry per output element, so its length doubles as the element count for
    // the loops in binary and select.
    std::vector<size_t> reads(static_cast<size_t>(count_of(out)));
    each_index(out, [&](size_t at, const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) r += pos[d] * strides[d];
        reads[at] = static_cast<size_t>(r);
    });
    return reads;
}

// ---- element-wise operations ----------------------------------------------------------

constexpr double SELU_SCALE = 1.0507009873554804934193349852946;
// Used with SELU_SCALE in the Selu entry below: positive x is multiplied by the scale alone, other
// x give scale * alpha * expm1(x), which levels off near -1.7581 for large negative x.
constexpr double SELU_ALPHA = 1.6732632423543772848170429916717;

using FloatUnary = std::function<double(double)>;

// Looks up the double-precision function of an operation and leaves rounding to the caller. No
// value means that the operation has no floating form, as for LogicalNot, and unary turns that
// into a refusal.
std::optional<FloatUnary> float_unary(const std::string& op, const Attrs& attrs) {
    // The entries need no state, so they are plain function pointers. Some are written around a
    // numeric trap: Softplus uses x + log1p(exp(-x)) for positive x, because exp(1000) overflows
    // to infinity while this form gives 1000. Relu, Relu6 and Sign test for NaN first, since NaN >
    // 0 is false and would otherwise yield 0 in place of NaN.
    static const std::map<std::string, double (*)(double)> plain = {
        {"Identity", [](double x) { return x; }},
        {"StopGradient", [](double x) { return x; }},
        {"Snapshot", [](double x) { return x; }},
        {"Neg", [](double x) { return -x; }},
        {"Abs", [](double x) { return std::fabs(x); }},
        {"Square", [](double x) { return x * x; }},
        {"Sqrt", [](double x) { return std::sqrt(x); }},
        {"Rsqrt", [](double x) { return 1.0 / std::sqrt(x); }},
        {"Reciprocal", [](double x) { return 1.0 / x; }},
        {"Inv", [](double x) { return 1.0 / x; }},
        {"Exp", [](double x) { return std::exp(x); }},
        {"Expm1", [](double x) { return std::expm1(x); }},
        {"Log", [](double x) { return std::log(x); }},
        {"Log1p", [](double x) { return std::log1p(x); }},
        {"Sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        {"Tanh", [](double x) { return std::tanh(x); }},
        {"Softplus", [](double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }},
        {"Softsign", [](double x) { return x / (1.0 + std::fabs(x)); }},
        {"Relu", [](double x) { return std::isnan(x) || x > 0 ? x : 0.0; }},
        {"Relu6", [](double x) { return std::isnan(x) ? x : x > 0 ? std::min(x, 6.0) : 0.0; }},
        {"Elu", [](double x) { return x > 0 ? x : std::expm1(x); }},
        {"Selu", [](double x) { return x > 0 ? SELU_SCALE * x : SELU_SCALE * SELU_ALPHA * std::expm1(x); }},
        {"Floor", [](double x) { return std::floor(x); }},
        {"Ceil", [](double x) { return std::ceil(x); }},
        {"Round", [](double x) { return std::nearbyint(x); }},  // half to even
        {"Rint", [](double x) { return std::nearbyint(x); }},
        {"Sign", [](double x) { return std::isnan(x) ? x : static_cast<double>((x > 0) - (x < 0)); }},
        {"Sin", [](double x) { return std::sin(x); }},
        {"Cos", [](double x) { return std::cos(x); }},
        {"Erf", [](double x) { return std::erf(x); }},
        {"ZerosLike", [](double) { return 0.0; }},
        {"OnesLike", [](double) { return 1.0; }},
    };
    if (auto it = plain.find(op); it != plain.end()) return FloatUnary(it->second);
    // Kept out of the table because its slope comes from an attribute and must be captured. The
    // slope is 0.2 when alpha is absent, so -5 gives -1. A NaN fails x > 0 and stays NaN through
    // the multiplication.
    if (op == "LeakyRelu") {
        const double alpha = attrs.floats.count("alpha") ? attrs.floats.at("alpha") : 0.2;
        return FloatUnary([alpha](double x) { return x > 0 ? x : alpha * x; });
    }
    return std::nullopt;
}

// The integer counterpart of float_unary, also used for bools. Operations with no integer form
// here, such as Sqrt or Exp, give no value and are refused by unary.
std::optional<std::function<int64_t(int64_t)>> integer_unary(const std::string& op) {
    // Neg, Abs and Square go through uint64 because signed overflow is undefined in C++, whereas
    // unsigned arithmetic wraps: the lowest int64 negated gives itself. The result may lie outside
    // a narrower type until unary wraps it: Neg of the Int8 value -128 gives 128 here and -128
    // after wrapping.
    static const std::map<std::string, int64_t (*)(int64_t)> ops = {
        {"Identity", [](int64_t x) { return x; }},
        {"StopGradient", [](int64_t x) { return x; }},
        {"Snapshot", [](int64_t x) { return x; }},
        {"Neg", [](int64_t x) { return static_cast<int64_t>(0 - static_cast<uint64_t>(x)); }},
        {"Abs", [](int64_t x) { return x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x; }},
        {"Square", [](int64_t x) { return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(x)); }},
        {"Sign", [](int64_t x) { return static_cast<int64_t>((x > 0) - (x < 0)); }},
        {"Relu", [](int64_t x) { return std::max<int64_t>(x, 0); }},
        {"Relu6", [](int64_t x) { return std::clamp<int64_t>(x, 0, 6); }},
        {"ZerosLike", [](int64_t) { return int64_t(0); }},
        {"OnesLike", [](int64_t) { return int64_t(1); }},
        {"LogicalNot", [](int64_t x) { return static_cast<int64_t>(x == 0); }},
    };
    auto it = ops.find(op);
    if (it == ops.end()) return std::nullopt;
    return std::function<int64_t(int64_t)>(it->second);
}

Bulk unary(const std::string& op, const Attrs& attrs, const Bulk& x) {
    Num a = num_of(x);
    if (op == "LogicalNot" && a.type != ElementType::Bool) refuse("LogicalNot takes bool, not " + type_text(a.type));
    // Bools live in the same int64 vector as integers, so without this list the integer functions
    // would accept them: Neg of true would compute -1 and wrap it back to true instead of being
    // refused. Only operations that make sense on a bool pass.
    if (a.type == ElementType::Bool && op != "LogicalNot" && op != "Identity" && op != "StopGradient" &&
        op != "Snapshot" && op != "ZerosLike" && op != "OnesLike")
        refuse(op + " of bool is not one of TensorFlow's kernels");
    if (a.floating()) {
        std::optional<FloatUnary> f = float_unary(op, attrs);
        if (!f) refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
        // The values are overwritten in place, one rounding per element, which is what makes the
        // result that of the element type and not of double.
        for (double& v : a.f) v = rounded(a.type, (*f)(v));
    } else {
        auto f = integer_unary(op);
        if (!f) refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
        for (int64_t& v : a.i) v = wrapped(a.type, (*f)(v));
    }
    return bulk_of(std::move(a));
}

// TensorFlow's floor modulo: the remainder takes the divisor's sign.
double float_floor_mod(double x, double y) {
    // fmod gives a remainder with the sign of x, so y is added when the signs of the remainder and
    // the divisor differ: for -7 and 3 fmod gives -1, and the result is 2; for 7 and -3 it gives
    // 1, and the result is -2. A zero remainder is left alone, otherwise 6 mod -3 would become -3.
    const double r = std::fmod(x, y);
    return r != 0 && ((y < 0) != (r < 0)) ? r + y : r;
}

// One element of a floating operation, in double and not yet rounded; binary does the rounding.
// Division by zero follows IEEE arithmetic here and gives an infinity or NaN, with DivNoNan as the
// exception that gives 0.
double float_binary(const std::string& op, double a, double b) {
    if (op == "Add" || op == "AddV2" || op == "BiasAdd" || op == "AddN") return a + b;
    if (op == "Sub") return a - b;
    if (op == "Mul") return a * b;
    if (op == "Div" || op == "RealDiv") return a / b;
    if (op == "DivNoNan") return b == 0 ? 0.0 : a / b;
    if (op == "FloorDiv") return std::floor(a / b);
    if (op == "FloorMod") return float_floor_mod(a, b);
    // The explicit NaN tests make the result NaN whichever side holds it. A bare comparison would
    // depend on operand order, because every ordered comparison with NaN is false.
    if (op == "Maximum") return std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? b : a);
    if (op == "Minimum") return std::isnan(a) ? a : std::isnan(b) ? b : (b < a ? b : a);
    if (op == "Pow") return std::pow(a, b);
    if (op == "SquaredDifference") return (a - b) * (a - b);
    refuse(op + " is not computed while compiling");
}

// Squares and multiplies over the bits of the exponent, modulo 2^64. For 3 to the 5 (binary 101)
// the result takes 3, skips 9, then takes 81, giving 243. An exponent of 0 gives 1 for any base,
// including 0. The low bits stay right through overflow, so the caller can wrap the result to a
// narrower type.
int64_t integer_pow(int64_t base, int64_t exponent) {
    if (exponent < 0) refuse("integers to negative integer powers are not allowed");
    uint64_t result = 1, b = static_cast<uint64_t>(base);
    for (auto e = static_cast<uint64_t>(exponent); e; e >>= 1, b *= b)
        if (e & 1) result *= b;
    return static_cast<int64_t>(result);
}

// One element of an integer operation, not yet wrapped to the element type. Sums, differences and
// products are taken in uint64 so that overflow wraps instead of being undefined.
int64_t integer_binary(const std::string& op, int64_t a, int64_t b) {
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    if (op == "Add" || op == "AddV2" || op == "BiasAdd" || op == "AddN") return static_cast<int64_t>(u(a) + u(b));
    if (op == "Sub") return static_cast<int64_t>(u(a) - u(b));
    if (op == "Mul") return static_cast<int64_t>(u(a) * u(b));
    if (op == "Maximum") return std::max(a, b);
    if (op == "Minimum") return std::min(a, b);
    if (op == "SquaredDifference") {
        const auto d = static_cast<int64_t>(u(a) - u(b));
        return static_cast<int64_t>(u(d) * u(d));
    }
    if (op == "Pow") return integer_pow(a, b);
    if (op == "Div" || op == "FloorDiv" || op == "FloorMod" || op == "TruncateDiv" || op == "TruncateMod") {
        // Unlike the floating path, integers have no infinity to return, so a single zero divisor
        // refuses the whole operation. DivNoNan is answered in binary before it gets here.
        if (b == 0) refuse("an integer division by zero");
        // Handled apart because the lowest int64 divided by -1 does not fit in int64, and both /
        // and % are undefined for it. Dividing by -1 is a negation that wraps, and the remainder
        // is 0 in either convention.
        if (b == -1) return op == "FloorMod" || op == "TruncateMod" ? 0 : static_cast<int64_t>(0 - u(a));
        const int64_t q = a / b, r = a % b;
        if (op == "Div" || op == "TruncateDiv") return q;
        if (op == "TruncateMod") return r;
        // C++ division truncates toward zero, so the floored forms are corrected when there is a
        // remainder whose sign differs from the divisor's. For -7 and 2, q is -3 and r is -1:
        // FloorDiv gives -4 and FloorMod gives -1 + 2 = 1, while Div and TruncateDiv give -3.
        const bool adjust = r != 0 && ((r < 0) != (b < 0));
        return op == "FloorDiv" ? q - (adjust ? 1 : 0) : r + (adjust ? b : 0);
    }
    refuse(op + " of integers is not one of TensorFlow's kernels");
}

// Expects a name that is_comparison accepts; whatever is not matched above the last line is
// treated as NotEqual. With a NaN on either side NotEqual is true and the other five are false.
bool compared(const std::string& op, double a, double b) {
    if (op == "Less") return a < b;
    if (op == "LessEqual") return a <= b;
    if (op == "Greater") return a > b;
    if (op == "GreaterEqual") return a >= b;
    if (op == "Equal") return a == b;
    return a != b;  // NotEqual
}

// Tells binary that the result is Bool whatever the operands' type, and lets bool operands through
// the check that refuses arithmetic on them.
bool is_comparison(const std::string& op) {
    return op == "Less" || op == "LessEqual" || op == "Greater" || op == "GreaterEqual" || op == "Equal" ||
           op == "NotEqual";
}
bool is_logical(const std::string& op) { return op == "LogicalAnd" || op == "LogicalOr" || op == "LogicalXor"; }

// Runs a two-operand operation with broadcasting: the shapes are merged, each operand gets a table
// of which element every output position reads, and one loop applies the scalar function. The type
// checks come before the loop, which then picks a path by kind without testing again.
Bulk binary(const std::string& op, const Bulk& x, const Bulk& y) {
    const Num a = num_of(x), b = num_of(y);
    if (a.type != b.type)
        refuse("its operands are of types " + type_text(a.type) + " and " + type_text(b.type) + ", which " + op +
               " does not mix");
    const Dims out_dims = broadcast_dims(a.dims, b.dims);
    const std::vector<size_t> ra = broadcast_reads(a.dims, out_dims), rb = broadcast_reads(b.dims, out_dims);
    const bool logical = is_logical(op), comparison = is_comparison(op);
    if (logical && a.type != ElementType::Bool) refuse(op + " takes bool, not " + type_text(a.type));
    // As in unary, bools share storage with integers, so true + true would quietly compute 2 and
    // wrap to true if arithmetic were not stopped here.
    if (!logical && !comparison && a.type == ElementType::Bool) refuse(op + " of bool is not one of TensorFlow's kernels");
    if (a.floating() && (op == "TruncateDiv" || op == "TruncateMod"))
        refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
    if (!a.floating() && (op == "RealDiv" || op == "DivNoNan") && a.type != ElementType::Int32 && a.type != ElementType::Int64)
        refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
    Num out = empty_like(logical || comparison ? ElementType::Bool : a.type, out_dims);
    for (size_t k = 0; k < ra.size(); ++k) {
        if (logical) {
            const bool p = a.i[ra[k]] != 0, q = b.i[rb[k]] != 0;
            out.i[k] = op == "LogicalAnd" ? (p && q) : op == "LogicalOr" ? (p || q) : (p != q);
        } else if (comparison) {
            out.i[k] = a.floating() ? compared(op, a.f[ra[k]], b.f[rb[k]])
                                    : compared(op, static_cast<double>(a.i[ra[k]]), static_cast<double>(b.i[rb[k]]));
            // Integer equality is decided on the int64 values themselves, because large ones can
            // share a double: 9007199254740992 and 9007199254740993 both convert to 2^53 and would
            // count as equal.
            if (!a.floating() && (op == "Equal" || op == "NotEqual"))
                out.i[k] = (a.i[ra[k]] == b.i[rb[k]]) == (op == "Equal");
        } else if (a.floating()) {
            out.f[k] = rounded(a.type, float_binary(op, a.f[ra[k]], b.f[rb[k]]));
        } else if (op == "RealDiv" || op == "DivNoNan") {
            // The zero divisor is tested first because integer_binary refuses it. A RealDiv by
            // zero is therefore refused, while DivNoNan gives 0 for that element and continues.
            // Other divisors go through "Div", which truncates: -7 by 2 gives -3.
            if (op == "DivNoNan" && b.i[rb[k]] == 0) out.i[k] = 0;
            else out.i[k] = wrapped(a.type, integer_binary("Div", a.i[ra[k]], b.i[rb[k]]));
        } else {
            out.i[k] = wrapped(a.type, integer_binary(op, a.i[ra[k]], b.i[rb[k]]));
        }
    }
    return bulk_of(std::move(out));
}

// Decides both what computes reports and what evaluate sends to binary. A name added here also
// needs a branch in float_binary, integer_binary or compared, or it is announced as computable and
// then refused. AddN and BiasAdd are left out because they have handlers with their own rules for
// the inputs.
bool is_binary(const std::string& op) {
    static const std::set<std::string> ops = {
        "Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "DivNoNan", "FloorDiv", "FloorMod", "TruncateDiv",
        "TruncateMod", "Maximum", "Minimum", "Pow", "SquaredDifference", "Less", "LessEqual", "Greater",
        "GreaterEqual", "Equal", "NotEqual", "LogicalAnd", "LogicalOr", "LogicalXor"};
    return ops.count(op) > 0;
}

// Plays the same part for unary: a new name has to appear both here and in the table of
// float_unary or integer_unary. Being listed does not mean that every element type works; Sqrt of
// an integer is still refused.
bool is_unary(const std::string& op) {
    static const std::set<std::string> ops = {
        "Identity", "StopGradient", "Snapshot", "Neg", "Abs", "Square", "Sqrt", "Rsqrt", "Reciprocal", "Inv", "Exp",
        "Expm1", "Log", "Log1p", "Sigmoid", "Tanh", "Softplus", "Softsign", "Relu", "Relu6", "Elu", "Selu",
        "LeakyRelu", "Floor", "Ceil", "Round", "Rint", "Sign", "Sin", "Cos", "Erf", "ZerosLike", "OnesLike",
        "LogicalNot"};
    return ops.count(op) > 0;
}

// ---- conversion -----------------------------------------------------------------------

// Cast as TensorFlow's kernel casts: a float to an integer truncated toward zero (NaN and
// values beyond the type give the processor's conversion of x86's cvttsd2si: the type's
// lowest, then wrapped), any number to bool as whether it is not zero, a float rounded to
// the nearest of the narrower type.
Bulk cast(const Attrs& attrs, const Bulk& x) {
    // The numbering starts at 1, so a DstT of 0 matches no element type and is refused like any
    // other unknown code.
    const std::optional<ElementType> to = element_type_of(attrs.integer("DstT", 0));
    if (!to) refuse("its target type DstT " + data_type_name(attrs.integer("DstT", 0)) + " is not computed while compiling");
    const Num a = num_of(x);
    // Refused only between two different floating types. From a float to an integer the attribute
    // changes nothing, as the conversion below truncates anyway.
    if (attrs.integer("Truncate", 0) && a.floating() && is_floating(*to) && *to != a.type)
        refuse("its attribute Truncate is true (a float narrowed by truncation), which the compile does not compute");
    Num out = empty_like(*to, a.dims);
    for (size_t k = 0; k < a.size(); ++k) {
        if (out.floating()) {
            out.f[k] = rounded(*to, a.floating() ? a.f[k] : static_cast<double>(a.i[k]));
        } else if (*to == ElementType::Bool) {
            // Tested on the untruncated value, before the integer branch: 0.5 becomes true, where
            // truncating first would give 0 and false. NaN differs from 0 and becomes true as
            // well.
            out.i[k] = a.at(k) != 0;
        } else if (a.floating()) {
            // The range is tested before the cast to int64 because converting a double that does
            // not fit is undefined in C++. The upper bound is strict since the constant is 2^63 as
            // a double, one more than the largest int64. A value that fits is cut to the target's
            // low bits: 300.7 to UInt8 gives 300, then 44.
            const double v = std::trunc(a.f[k]);
            const bool fits = std::isfinite(v) && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18;
            const int64_t lowest = *to == ElementType::Int64 ? std::numeric_limits<int64_t>::min()
                                                             : std::numeric_limits<int32_t>::min();
            out.i[k] = wrapped(*to, fits ? static_cast<int64_t>(v) : lowest);
            // Overrides the wrapped value for Int32, because a number can fit int64 and still be
            // beyond int32: 3e9 would wrap to -1294967296, and this makes it -2147483648.
            if (*to == ElementType::Int32 && (v < -2147483648.0 || v > 2147483647.0 || std::isnan(v)))
                out.i[k] = std::numeric_limits<int32_t>::min();
        } else {
            out.i[k] = wrapped(*to, a.i[k]);
        }
    }
    return bulk_of(std::move(out));
}

// ---- shapes and rearrangements ----------------------------------------------------------

Bulk shaped(const Bulk& x, Dims dims) { return x.reshaped(std::move(dims)); }

// Changes the shape and never the order of elements. The sizes given are multiplied into known,
// and a single -1 stands for whatever is left: 12 elements with [3, -1] give known 3 and the shape
// [3, 4].
Bulk reshape(const Bulk& x, const Bulk& shape) {
    std::vector<int64_t> target = vector_integers(shape, "shape");
    int64_t known = 1;
    std::optional<size_t> free;
    for (size_t k = 0; k < target.size(); ++k) {
        // Only the first -1 is taken as the free size; a second one finds free already set, falls
        // into the next branch and is refused.
        if (target[k] == -1 && !free) {
            free = k;
        } else if (target[k] < 0) {
            refuse("its shape " + dims_text(target) + " has a size below 0 other than one -1");
        } else {
            known = checked_mul(known, target[k]);
        }
    }
    if (free) {
        // The test for 0 comes first so that the remainder is never taken by 0. It also covers a
        // shape such as [0, -1], where any size would fit and none can be derived.
        if (known == 0 || x.count() % known != 0)
            refuse("a tensor of " + std::to_string(x.count()) + " elements cannot be reshaped to " + dims_text(target));
        target[*free] = x.count() / known;
    } else if (known != x.count()) {
        refuse("a tensor of " + std::to_string(x.count()) + " elements cannot be reshaped to " + dims_text(target));
    }
    return shaped(x, target);
}

// The new axis may also go after the last one, so the range is one wider than axis_in allows and
// is checked here. With [2, 3], dim 2 and dim -1 both give [2, 3, 1], and dim -3 gives [1, 2, 3].
Bulk expand_dims(const Bulk& x, const Bulk& dim) {
    Dims d = x.dims();
    const int64_t at = scalar_integer(dim, "dim");
    const auto rank = static_cast<int64_t>(d.size());
    if (at < -rank - 1 || at > rank)
        refuse("its dim " + std::to_string(at) + " is outside [" + std::to_string(-rank - 1) + ", " + std::to_string(rank) + "]");
    d.insert(d.begin() + (at < 0 ? at + rank + 1 : at), 1);
    return shaped(x, d);
}

// Without a list of axes every dimension of size 1 goes; with one, only those named, and each must
// have size 1. The axes refer to the input's shape, so they are first marked and then removed in
// one pass: erasing them one at a time would shift the later ones. Naming an axis twice does no
// harm.
Bulk squeeze(const Attrs& attrs, const Bulk& x) {
    const Dims& d = x.dims();
    std::vector<bool> drop(d.size(), false);
    auto it = attrs.lists.find("squeeze_dims");
    if (it == attrs.lists.end() || it->second.empty()) {
        for (size_t k = 0; k < d.size(); ++k) drop[k] = d[k] == 1;
    } else {
        for (int64_t a : it->second) {
            const size_t k = axis_in(a, d.size(), "squeeze dimension");
            if (d[k] != 1) refuse("it squeezes dimension " + std::to_string(a) + " of size " + std::to_string(d[k]));
            drop[k] = true;
        }
    }
    Dims out;
    for (size_t k = 0; k < d.size(); ++k)
        if (!drop[k]) out.push_back(d[k]);
    return shaped(x, out);
}

// A new value whose element at each index of `dims` is the element of `a` that `source` gives.
Num gathered(const Num& a, Dims dims, const std::function<size_t(const Dims&)>& source) {
    // The shared engine of the rearranging operations: each supplies only the mapping from an
    // output index to a flat input element. source runs once per output element, in row-major
    // order, and not at all for an empty result. What it returns is not checked against a's size,
    // so callers verify their operands beforehand.
    Num out = empty_like(a.type, std::move(dims));
    each_index(out.dims, [&](size_t at, const Dims& pos) { copy_element(a, source(pos), out, at); });
    return out;
}

Bulk transpose(const Bulk& x, const Bulk& perm_value) {
    const std::vector<int64_t> perm = vector_integers(perm_value, "permutation");
    const Num a = num_of(x);
    // The right length together with no repeated axis is enough to make the list a full
    // permutation, so no axis can be missing.
    std::vector<bool> seen(a.dims.size(), false);
    if (perm.size() != a.dims.size())
        refuse("its permutation " + dims_text(perm) + " is no order of the " + std::to_string(a.dims.size()) + " axes of its input");
    Dims out;
    for (int64_t p : perm) {
        const size_t k = axis_in(p, a.dims.size(), "permutation entry");
        if (seen[k]) refuse("its permutation " + dims_text(perm) + " names axis " + std::to_string(p) + " twice");
        seen[k] = true;
        out.push_back(a.dims[k]);
    }
    // Output dimension d walks along input axis perm[d], so it uses that axis's stride. For an
    // input [2, 3] with permutation [1, 0] the strides are [3, 1], and output index (2, 1) reads 2
    // * 1 + 1 * 3 = 5, the last element. Entries may be negative, which is why axis_in maps them
    // again here.
    const Dims strides = strides_of(a.dims);
    return bulk_of(gathered(a, out, [&](const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) r += pos[d] * strides[axis_in(perm[d], a.dims.size(), "")];
        return static_cast<size_t>(r);
    }));
}

// Each output coordinate is folded back into the input by a remainder: an axis of 2 with multiple
// 3 has 6 entries, and entry 3 reads entry 1. A multiple of 0 is allowed and gives an empty
// result.
Bulk tile(const Bulk& x, const Bulk& multiples_value) {
    const std::vector<int64_t> m = vector_integers(multiples_value, "multiples");
    const Num a = num_of(x);
    if (m.size() != a.dims.size())
        refuse("its multiples " + dims_text(m) + " are not one per axis of its input of shape " + dims_text(a.dims));
    Dims out;
    for (size_t k = 0; k < m.size(); ++k) {
        if (m[k] < 0) refuse("its multiples " + dims_text(m) + " hold a value below 0");
        out.push_back(checked_mul(a.dims[k], m[k]));
    }
    const Dims strides = strides_of(a.dims);
    return bulk_of(gathered(a, out, [&](const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) r += (pos[d] % a.dims[d]) * strides[d];
        return static_cast<size_t>(r);
    }));
}

// Only the coordinates of the named axes are mirrored, n - 1 - pos, so on an axis of 4 entry 0
// reads entry 3. An empty list of axes copies the input. Two names for one axis, such as 1 and -1
// at rank 2, are refused after being mapped to the same index.
Bulk reverse(const Bulk& x, const Bulk& axes_value) {
    const std::vector<int64_t> axes = vector_integers(axes_value, "axis");
    const Num a = num_of(x);
    std::vector<bool> flip(a.dims.size(), false);
    for (int64_t ax : axes) {
        const size_t k = axis_in(ax, a.dims.size(), "axis");
        if (flip[k]) refuse("its axis " + dims_text(axes) + " names dimension " + std::to_string(k) + " twice");
        flip[k] = true;
    }
    const Dims strides = strides_of(a.dims);
    return bulk_of(gathered(a, a.dims, [&](const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) r += (flip[d] ? a.dims[d] - 1 - pos[d] : pos[d]) * strides[d];
        return static_cast<size_t>(r);
    }));
}

Bulk broadcast_to(const Bulk& x, const Bulk& shape_value) {
    const std::vector<int64_t> shape = vector_integers(shape_value, "shape");
    const Num a = num_of(x);
    const Dims out = broadcast_dims(a.dims, shape);
    // broadcast_dims is symmetric and could stretch the target as well as the input: an input [3]
    // with target [1] merges to [3]. Requiring the merged shape to equal the target leaves
    // stretching to the input alone.
    if (out != shape) refuse("its input of shape " + dims_text(a.dims) + " does not broadcast to " + dims_text(shape));
    const std::vector<size_t> reads = broadcast_reads(a.dims, out);
    // The mapping ignores the index and takes the next entry of the table on each call. That works
    // because gathered visits the output in the same row-major order in which broadcast_reads
    // filled the table.
    return bulk_of(gathered(a, out, [&, k = size_t(0)](const Dims&) mutable { return reads[k++]; }));
}

// GatherV2(params, indices, axis) with batch_dims 0; Gather reads axis 0. An index outside
// its axis is refused, as TensorFlow's CPU kernel refuses it.
Bulk gather(const Bulk& params, const Bulk& indices_value, int64_t axis_value, int64_t batch_dims) {
    if (batch_dims != 0)
        refuse("its attribute batch_dims is " + std::to_string(batch_dims) + ", and the compile computes batch_dims 0 alone");
    const Num a = num_of(params);
    const std::vector<int64_t> indices = integers(indices_value, "indices");
    if (a.dims.empty()) refuse("its params are a scalar");
    const size_t axis = axis_in(axis_value, a.dims.size(), "axis");
    // The indexed axis is replaced by the whole shape of the indices: params [4, 5, 6], indices
    // [2, 3] and axis 1 give [4, 2, 3, 6]. Scalar indices contribute no dimension, so the axis
    // disappears.
    Dims out(a.dims.begin(), a.dims.begin() + static_cast<std::ptrdiff_t>(axis));
    out.insert(out.end(), indices_value.dims().begin(), indices_value.dims().end());
    out.insert(out.end(), a.dims.begin() + static_cast<std::ptrdiff_t>(axis) + 1, a.dims.end());
    // All indices are checked before anything is read, as the mapping below uses them without a
    // test. Negative indices do not count from the end here; -1 is refused.
    for (size_t k = 0; k < indices.size(); ++k)
        if (indices[k] < 0 || indices[k] >= a.dims[axis])
            refuse("its indices[" + std::to_string(k) + "] = " + std::to_string(indices[k]) + " is not in [0, " +
                   std::to_string(a.dims[axis]) + ")");
    const Dims strides = strides_of(a.dims);
    const size_t index_rank = indices_value.dims().size();
    const Dims index_strides = strides_of(indices_value.dims());
    // An output index has three stretches: the axes before the gathered one, then index_rank
    // coordinates that locate an entry of indices, then the axes after it. The last stretch is
    // displaced, so params axis d is found at pos[d - 1 + index_rank]: with axis 1 and indices of
    // rank 2, params axis 2 is read from pos[3].
    return bulk_of(gathered(a, out, [&](const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < axis; ++d) r += pos[d] * strides[d];
        int64_t flat = 0;
        for (size_t d = 0; d < index_rank; ++d) flat += pos[axis + d] * index_strides[d];
        r += indices[static_cast<size_t>(flat)] * strides[axis];
        for (size_t d = axis + 1; d < a.dims.size(); ++d) r += pos[d - 1 + index_rank] * strides[d];
        return static_cast<size_t>(r);
    }));
}

// Inserts an axis of size depth and writes on_value where the position along it equals the index,
// off_value elsewhere. An index outside [0, depth) matches no position and is not an error:
// indices [1, 5] with depth 3 give [off, on, off] and [off, off, off].
Bulk one_hot(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 4, "OneHot");
    const std::vector<int64_t> indices = integers(in[0], "indices");
    const int64_t depth = scalar_integer(in[1], "depth");
    if (depth < 0) refuse("its depth " + std::to_string(depth) + " is below 0");
    const Num on = num_of(in[2]), off = num_of(in[3]);
    if (on.size() != 1 || off.size() != 1) refuse("its on_value and off_value are not scalars");
    if (on.type != off.type) refuse("its on_value and off_value are of different types");
    const Dims& id = in[0].dims();
    const int64_t axis_attr = attrs.integer("axis", -1);
    const auto rank = static_cast<int64_t>(id.size());
    // The only negative axis accepted is -1, which puts the new axis last; this is narrower than
    // axis_in, so the check is done here.
    if (axis_attr < -1 || axis_attr > rank)
        refuse("its attribute axis " + std::to_string(axis_attr) + " is outside [-1, " + std::to_string(rank) + "]");
    const size_t axis = static_cast<size_t>(axis_attr == -1 ? rank : axis_attr);
    Dims out = id;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(axis), depth);
    const Dims index_strides = strides_of(id);
    Num result = empty_like(on.type, out);
    each_index(out, [&](size_t at, const Dims& pos) {
        // The new axis is skipped while the remaining coordinates are matched with those of
        // indices, so j falls one behind d after it.
        int64_t flat = 0;
        for (size_t d = 0, j = 0; d < pos.size(); ++d)
            if (d != axis) flat += pos[d] * index_strides[j++];
        const bool hot = indices[static_cast<size_t>(flat)] == pos[axis];
        copy_element(hot ? on : off, 0, result, at);
    });
    return bulk_of(std::move(result));
}

// Pad (zeros), PadV2 (a given scalar) and MirrorPad (REFLECT or SYMMETRIC).
Bulk pad(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, op == "PadV2" ? 3 : 2, op);
    const Num a = num_of(in[0]);
    const std::vector<int64_t> p = integers(in[1], "paddings");
    // Demands exactly [rank, 2] because the flattened list is read as pairs: p[2d] entries before
    // dimension d and p[2d + 1] after it.
    if (in[1].dims() != Dims{static_cast<int64_t>(a.dims.size()), 2})
        refuse("its paddings of shape " + dims_text(in[1].dims()) + " are not [" + std::to_string(a.dims.size()) + ", 2]");
    const std::string mode = op == "MirrorPad" ? (attrs.texts.count("mode") ? attrs.texts.at("mode") : "") : "";
    if (op == "MirrorPad" && mode != "REFLECT" && mode != "SYMMETRIC")
        refuse("its attribute mode is '" + mode + "', not REFLECT or SYMMETRIC");
    Dims out;
    for (size_t d = 0; d < a.dims.size(); ++d) {
        const int64_t before = p[2 * d], after = p[2 * d + 1];
        if (before < 0 || after < 0) refuse("its paddings " + dims_text(p) + " hold a value below 0");
        if (op == "MirrorPad") {
            // REFLECT does not repeat the edge entry, so a dimension of size n can supply n - 1
            // mirrored entries; SYMMETRIC repeats it and can supply n. Keeping to this bound means
            // that one mirroring always lands inside the input, which the index computation below
            // depends on.
            const int64_t most = a.dims[d] - (mode == "REFLECT" ? 1 : 0);
            if (before > most || after > most)
                refuse("its paddings " + dims_text(p) + " reach past dimension " + std::to_string(d) + " of size " +
                       std::to_string(a.dims[d]) + " in " + mode + " mode");
        }
        out.push_back(a.dims[d] + before + after);
    }
    // A scalar of the input's type holding one zero, which serves Pad directly and is replaced by
    // the given constant for PadV2. MirrorPad never reads it.
    Num fill = empty_like(a.type, {});
    if (op == "PadV2") {
        const Num c = num_of(in[2]);
        if (c.size() != 1 || c.type != a.type) refuse("its constant_values is not a scalar of its input's type");
        fill = c;
    }
    const Dims strides = strides_of(a.dims);
    Num result = empty_like(a.type, out);
    each_index(out, [&](size_t at, const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) {
            int64_t i = pos[d] - p[2 * d];
            // Outside the input, a constant pad is settled by the first coordinate that falls out,
            // so the lambda returns at once. MirrorPad folds the coordinate back instead. For size
            // 3, REFLECT maps -1 to 1 and 3 to 1, while SYMMETRIC maps -1 to 0 and 3 to 2.
            if (i < 0 || i >= a.dims[d]) {
                if (op != "MirrorPad") return copy_element(fill, 0, result, at);
                const int64_t shift = mode == "REFLECT" ? 0 : 1;
                i = i < 0 ? -i - shift : 2 * a.dims[d] - 2 + shift - i;
            }
            r += i * strides[d];
        }
        copy_element(a, static_cast<size_t>(r), result, at);
    });
    return bulk_of(std::move(result));
}

Bulk slice(const std::vector<Bulk>& in) {
    count_inputs(in, 3, "Slice");
    const Num a = num_of(in[0]);
    const std::vector<int64_t> begin = vector_integers(in[1], "begin"), size = vector_integers(in[2], "size");
    if (begin.size() != a.dims.size() || size.size() != a.dims.size())
        refuse("its begin " + dims_text(begin) + " and size " + dims_text(size) + " are not one per axis of its input of shape " +
               dims_text(a.dims));
    Dims out;
    for (size_t d = 0; d < a.dims.size(); ++d) {
        // A size of -1 means everything from begin to the end of the axis: 5 entries from begin 2
        // give 3. If begin lies past the end this n is negative and is caught by the check below;
        // begin equal to the dimension is allowed and gives an empty axis.
        const int64_t n = size[d] == -1 ? a.dims[d] - begin[d] : size[d];
        if (begin[d] < 0 || n < 0 || begin[d] + n > a.dims[d])
            refuse("its begin " + dims_text(begin) + " and size " + dims_text(size) + " reach outside its input of shape " +
                   dims_text(a.dims));
        out.push_back(n);
    }
    const Dims strides = strides_of(a.dims);
    // With the bounds settled above, a slice is only a shift of each coordinate by begin.
    return bulk_of(gathered(a, out, [&](const Dims& pos) {
        int64_t r = 0;
        for (size_t d = 0; d < pos.size(); ++d) r += (pos[d] + begin[d]) * strides[d];
        return static_cast<size_t>(r);
    }));
}

Bulk strided_slice(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 4, "StridedSlice");
    const StridedSliceMasks masks{attrs.integer("begin_mask", 0), attrs.integer("end_mask", 0),
                                  attrs.integer("ellipsis_mask", 0), attrs.integer("new_axis_mask", 0),
                                  attrs.integer("shrink_axis_mask", 0)};
    const std::vector<int64_t> begin = integers(in[1], "begin"), end = integers(in[2], "end"),
                               strides = integers(in[3], "strides");
    // The three lists are read side by side, one entry of each per sliced axis, so they have to be
    // of equal length before they are handed on.
    if (begin.size() != end.size() || begin.size() != strides.size())
        refuse("its begin " + dims_text(begin) + ", end " + dims_text(end) + " and strides " + dims_text(strides) +
               " hold " + std::to_string(begin.size()) + ", " + std::to_string(end.size()) + " and " +
               std::to_string(strides.size()) + " entries, where each holds one per axis it slices");
    try {
        return strided_sliced(in[0], begin, end, strides, masks);
    } catch (const ConstantRefused&) {
        // Listed ahead of the general handler so that a refusal already worded for the user passes
        // unchanged, instead of being run through strided_slice_reason.
        throw;
    } catch (const Error& e) {
        // the slice's own refusals, said in the compiler's words
        refuse(strided_slice_reason(e.what(), in[0].dims(), strides));
    }
}

// Pack (a new axis) and ConcatV2 / Concat (an axis of the parts).
Bulk joined(const std::vector<Bulk>& parts, int64_t axis_value, bool stacked) {
    // Both operations end in the same concatenation. The rest reads n[0] for the common type and
    // shape, so an empty list has to be turned away first.
    if (parts.empty()) refuse("it joins no values");
    std::vector<Num> n;
    for (const Bulk& p : parts) n.push_back(num_of(p));
    for (const Num& p : n)
        if (p.type != n[0].type) refuse("its values are of types " + type_text(n[0].type) + " and " + type_text(p.type));
    // Stacking is reduced to concatenation by giving each value an axis of size 1 at the requested
    // place: three values [2, 3] at axis 0 become [1, 2, 3] each and join to [3, 2, 3]. This is
    // also how scalars can be packed, since they are of rank 1 by the time of the scalar test
    // below.
    if (stacked) {
        for (const Num& p : n)
            if (p.dims != n[0].dims) refuse("its values of shapes " + dims_text(n[0].dims) + " and " + dims_text(p.dims) + " do not stack");
        for (Num& p : n) {
            const auto rank = static_cast<int64_t>(p.dims.size());
            if (axis_value < -rank - 1 || axis_value > rank)
                refuse("its attribute axis " + std::to_string(axis_value) + " is outside [" + std::to_string(-rank - 1) +
                       ", " + std::to_string(rank) + "]");
            p.dims.insert(p.dims.begin() + (axis_value < 0 ? axis_value + rank + 1 : axis_value), 1);
        }
    }
    if (n[0].dims.empty()) refuse("it concatenates scalars");
    // After the insertion the rank is one higher, so a negative axis is counted from the new rank:
    // -1 with values of rank 2 becomes 2, the same place at which the axis of size 1 was inserted.
    const size_t axis = stacked ? static_cast<size_t>(axis_value < 0 ? axis_value + static_cast<int64_t>(n[0].dims.size()) : axis_value)
                                : axis_in(axis_value, n[0].dims.size(), "axis");
    Dims out = n[0].dims;
    // Starts at 0 and adds up the parts' sizes along the axis, while all other dimensions must
    // equal those of the first value. The rank is compared before the dimensions so that the inner
    // loop stays within p.dims.
    out[axis] = 0;
    for (const Num& p : n) {
        if (p.dims.size() != out.size()) refuse("its values are of ranks " + std::to_string(out.size()) + " and " + std::to_string(p.dims.size()));
        for (size_t d = 0; d < out.size(); ++d)
            if (d != axis && p.dims[d] != out[d])
                refuse("its values of shapes " + dims_text(n[0].dims) + " and " + dims_text(p.dims) + " do not join along axis " +
                       std::to_string(axis));
        out[axis] += p.dims[axis];
    }
    Num result = empty_like(n[0].type, out);
    // Elements after the axis are contiguous, so the result is a repetition of one block from each
    // part for every combination of the leading dimensions. Joining [2, 1] and [2, 2] along axis 1
    // has outer 2 and blocks of 1 and 2: one element of the first, two of the second, then the
    // same again. The maximum with 1 avoids a division by 0 when a leading dimension is 0.
    int64_t outer = 1;
    for (size_t d = 0; d < axis; ++d) outer *= out[d];
    size_t at = 0;
    for (int64_t o = 0; o < outer; ++o)
        for (const Num& p : n) {
            const size_t block = static_cast<size_t>(p.size() / static_cast<size_t>(std::max<int64_t>(outer, 1)));
            for (size_t k = 0; k < block; ++k) copy_element(p, static_cast<size_t>(o) * block + k, result, at++);
        }
    return bulk_of(std::move(result));
}

Bulk range(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 3, "Range");
    const Num s = num_of(in[0]), l = num_of(in[1]), d = num_of(in[2]);
    if (s.size() != 1 || l.size() != 1 || d.size() != 1) refuse("its start, limit and delta are not scalars");
    const std::optional<ElementType> type = element_type_of(attrs.integer("Tidx", data_type_of(s.type)));
    if (!type || *type == ElementType::Bool) refuse("its type is not one Range computes");
    const double start = s.at(0), limit = l.at(0), delta = d.at(0);
    if (delta == 0) refuse("its delta is 0");
    // A start equal to the limit passes in both directions and gives an empty result; only a delta
    // pointing away from the limit is refused.
    if (delta > 0 ? start > limit : start < limit)
        refuse("its delta " + host_float_text(delta) + " leads away from its limit " + host_float_text(limit) + " from " +
               host_float_text(start));
    Num out;
    out.type = *type;
    int64_t size = 0;
    if (is_floating(*type)) {
        // Rounded up because the limit itself is excluded but a last partial step still yields an
        // element: from 0 to 1 by 0.3 is 3.33 steps, giving the 4 values 0, 0.3, 0.6 and 0.9.
        size = static_cast<int64_t>(std::ceil(std::fabs((limit - start) / delta)));
    } else {
        // Distance and step are taken as unsigned magnitudes, since the span between two int64
        // values can exceed int64. From 10 to 3 by -3 the span is 7 and the step 3, so 7 / 3 plus
        // one for the remainder gives 3 elements: 10, 7 and 4.
        const int64_t a = s.i[0], b = l.i[0], c = d.i[0];
        const uint64_t span = a < b ? static_cast<uint64_t>(b) - static_cast<uint64_t>(a) : static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
        const uint64_t step = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
        size = static_cast<int64_t>(span / step + (span % step != 0));
    }
    out.dims = {size};
    // Called only for its refusal: the vectors below grow one element at a time, so an excessive
    // size has to be stopped before the loop.
    count_of(out.dims);
    for (int64_t k = 0; k < size; ++k) {
        // Each value is start + k * delta and not the previous value plus delta, so rounding
        // errors do not accumulate along the range.
        if (is_floating(*type)) out.f.push_back(rounded(*type, start + static_cast<double>(k) * delta));
        else out.i.push_back(wrapped(*type, static_cast<int64_t>(static_cast<uint64_t>(s.i[0]) + static_cast<uint64_t>(k) * static_cast<uint64_t>(d.i[0]))));
    }
    return bulk_of(std::move(out));
}

Bulk fill(const std::vector<Bulk>& in) {
    count_inputs(in, 2, "Fill");
    const std::vector<int64_t> dims = vector_integers(in[0], "dims");
    const Num v = num_of(in[1]);
    // Stricter than scalar_integer: a value of shape [1] is refused, because its dims have to be
    // empty. Negative entries in dims are refused by empty_like.
    if (v.size() != 1 || !v.dims.empty()) refuse("its value of shape " + dims_text(v.dims) + " is not a scalar");
    Num out = empty_like(v.type, dims);
    for (size_t k = 0; k < out.size(); ++k) copy_element(v, 0, out, k);
    return bulk_of(std::move(out));
}

Bulk select(const std::string& op, const std::vector<Bulk>& in) {
    count_inputs(in, 3, op);
    const Num c = num_of(in[0]), t = num_of(in[1]), e = num_of(in[2]);
    if (c.type != ElementType::Bool) refuse("its condition is of type " + type_text(c.type) + ", not bool");
    if (t.type != e.type) refuse("its values are of types " + type_text(t.type) + " and " + type_text(e.type));
    Dims out;
    std::vector<size_t> rc, rt, re;
    // SelectV2 broadcasts all three operands against one another. The older Select does not: its
    // two values must have equal shapes, and its condition must match them, be a scalar, or be a
    // vector along their first dimension.
    if (op == "SelectV2") {
        out = broadcast_dims(broadcast_dims(c.dims, t.dims), e.dims);
        rc = broadcast_reads(c.dims, out), rt = broadcast_reads(t.dims, out), re = broadcast_reads(e.dims, out);
    } else {
        if (t.dims != e.dims) refuse("its values of shapes " + dims_text(t.dims) + " and " + dims_text(e.dims) + " differ");
        out = t.dims;
        // A vector condition over values of higher rank chooses whole rows: with condition [2] and
        // values [2, 3] each row has 3 elements, and element 4 is governed by condition entry 4 /
        // 3 = 1. Values of rank 1 do not need this, as the condition then simply has their shape.
        const bool rows = c.dims.size() == 1 && !out.empty() && out.size() > 1 && c.dims[0] == out[0];
        if (c.dims != out && !rows && !c.dims.empty())
            refuse("its condition of shape " + dims_text(c.dims) + " fits neither its values of shape " + dims_text(out) +
                   " nor their first dimension");
        const size_t n = static_cast<size_t>(count_of(out));
        const size_t per_row = rows ? n / static_cast<size_t>(out[0]) : 1;
        for (size_t k = 0; k < n; ++k) {
            rc.push_back(c.dims.empty() ? 0 : rows ? k / per_row : k);
            rt.push_back(k), re.push_back(k);
        }
    }
    Num result = empty_like(t.type, out);
    // Both values were checked to share one type, which copy_element requires. Each has its own
    // table, because under broadcasting the same output position may read different elements of
    // the two.
    for (size_t k = 0; k < rc.size(); ++k) copy_element(c.i[rc[k]] ? t : e, c.i[rc[k]] ? rt[k] : re[k], result, k);
    return bulk_of(std::move(result));
}

// Depends on the operand's shape alone, never on its elements. Only Int64 is honoured as another
// output type; any other out_type gives Int32, and Rank is Int32 in every case.
Bulk shape_of(const std::string& op, const Attrs& attrs, const Bulk& x) {
    const std::optional<ElementType> type = element_type_of(attrs.integer("out_type", 3));
    Num out;
    out.type = type && (*type == ElementType::Int64) ? ElementType::Int64 : ElementType::Int32;
    if (op == "Shape") {
        out.dims = {static_cast<int64_t>(x.dims().size())};
        out.i = x.dims();
    } else {
        // The dims stay empty, so Rank and Size give scalars, whereas Shape above gives a vector
        // with one entry per dimension. That vector is empty for a scalar operand.
        out.i = {op == "Rank" ? static_cast<int64_t>(x.dims().size()) : x.count()};
        if (op == "Rank") out.type = ElementType::Int32;
    }
    for (int64_t& v : out.i) v = wrapped(out.type, v);
    return bulk_of(std::move(out));
}

// ---- reductions and products ---------------------------------------------------------------

Bulk reduce(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 2, op);
    const Num a = num_of(in[0]);
    const std::vector<int64_t> axes = vector_integers(in[1], "reduction axes");
    // The comparison of two truth values covers both mistakes at once: All or Any on numbers, and
    // a numeric reduction on bools.
    if ((op == "All" || op == "Any") != (a.type == ElementType::Bool))
        refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
    std::vector<bool> reduced(a.dims.size(), false);
    // Marking axes in a table makes a repeated axis harmless, and an empty list reduces nothing,
    // so each element then forms its own group.
    for (int64_t ax : axes) reduced[axis_in(ax, a.dims.size(), "reduction axis")] = true;
    const bool keep = attrs.integer("keep_dims", 0) != 0;
    // kept has a 1 for each reduced axis and is what the accumulators are indexed by; out is the
    // shape reported, with those axes dropped or left as 1. Both hold the same number of elements
    // in the same order, so the accumulators are copied across one for one. Reducing [2, 3] over
    // axis 1 gives kept [2, 1] and out [2].
    Dims out, kept;
    for (size_t d = 0; d < a.dims.size(); ++d) {
        kept.push_back(reduced[d] ? 1 : a.dims[d]);
        if (!reduced[d]) out.push_back(a.dims[d]);
        else if (keep) out.push_back(1);
    }
    const Dims kept_strides = strides_of(kept);
    const size_t n_out = static_cast<size_t>(count_of(kept));
    // Products and All begin at 1, sums and Any at 0. For Max and Min the 0 is only a placeholder
    // that must not take part, hence the first flags: without them the maximum of -3 and -5 would
    // be 0.
    std::vector<double> acc(n_out, op == "Prod" || op == "All" ? 1.0 : 0.0);
    std::vector<int64_t> iacc(n_out, op == "Prod" || op == "All" ? 1 : 0);
    std::vector<bool> first(n_out, true);
    // The number of input elements that fall into each result, used as Mean's divisor; it is 1
    // when nothing is reduced and 0 when a reduced axis is empty.
    int64_t group = 1;
    for (size_t d = 0; d < a.dims.size(); ++d)
        if (reduced[d]) group *= a.dims[d];
    each_index(a.dims, [&](size_t at, const Dims& pos) {
        // Reduced axes are left out of the sum, so all elements that differ only along them reach
        // the same accumulator.
        int64_t o = 0;
        for (size_t d = 0; d < pos.size(); ++d)
            if (!reduced[d]) o += pos[d] * kept_strides[d];
        const auto k = static_cast<size_t>(o);
        if (a.floating()) {
            const double v = a.f[at];
            // Accumulated in double and rounded only when the result is stored, unlike AddN, which
            // rounds after each addition. For Max and Min a NaN is taken whenever it appears, and
            // once held it blocks later values, so the outcome does not depend on the order of
            // elements.
            if (op == "Sum" || op == "Mean") acc[k] += v;
            else if (op == "Prod") acc[k] *= v;
            else if (std::isnan(v) || (!std::isnan(acc[k]) && (first[k] || (op == "Max" ? v > acc[k] : v < acc[k]))))
                acc[k] = v;  // a NaN stays
        } else {
            const int64_t v = a.i[at];
            auto u = [](int64_t x) { return static_cast<uint64_t>(x); };
            if (op == "Sum" || op == "Mean") iacc[k] = static_cast<int64_t>(u(iacc[k]) + u(v));
            else if (op == "Prod") iacc[k] = static_cast<int64_t>(u(iacc[k]) * u(v));
            else if (op == "All") iacc[k] = iacc[k] && v;
            else if (op == "Any") iacc[k] = iacc[k] || v;
            else if (first[k] || (op == "Max" ? v > iacc[k] : v < iacc[k])) iacc[k] = v;
        }
        first[k] = false;
    });
    Num result = empty_like(a.type, out);
    for (size_t k = 0; k < n_out; ++k) {
        if (a.floating()) {
            double v = acc[k];
            if (op == "Mean") v = v / static_cast<double>(group);
            // A flag still set means that the group had no elements. The placeholder 0 is then
            // replaced by the identity of the operation: minus infinity for Max, plus infinity for
            // Min.
            if ((op == "Max" || op == "Min") && first[k])
                v = op == "Max" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            result.f[k] = rounded(a.type, v);
        } else {
            int64_t v = wrapped(a.type, iacc[k]);
            // The empty group is answered before the division because integer_binary refuses a
            // zero divisor. The division truncates toward zero, so a sum of -7 over 2 elements
            // gives -3.
            if (op == "Mean") v = group == 0 ? 0 : wrapped(a.type, integer_binary("Div", v, group));
            result.i[k] = v;
        }
    }
    return bulk_of(std::move(result));
}

// MatMul, BatchMatMul and BatchMatMulV2 (batch dimensions broadcast): each element its
// products summed in double precision and rounded once to the element type.
Bulk matmul(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 2, op);
    const Num a = num_of(in[0]), b = num_of(in[1]);
    if (a.type != b.type) refuse("its operands are of types " + type_text(a.type) + " and " + type_text(b.type));
    if (a.type == ElementType::Bool) refuse(op + " of bool is not one of TensorFlow's kernels");
    // The batched operations and MatMul name their transposition flags differently, so the
    // operation decides which attributes are read. MatMul also insists on rank 2 exactly, while
    // the others accept leading batch dimensions.
    const bool batched = op != "MatMul";
    const bool ta = attrs.integer(batched ? "adj_x" : "transpose_a", 0) != 0;
    const bool tb = attrs.integer(batched ? "adj_y" : "transpose_b", 0) != 0;
    if (a.dims.size() < 2 || b.dims.size() < 2 || (!batched && (a.dims.size() != 2 || b.dims.size() != 2)))
        refuse("its operands of shapes " + dims_text(a.dims) + " and " + dims_text(b.dims) + " are not matrices");
    const size_t ra = a.dims.size(), rb = b.dims.size();
    // Rows and columns as they stand after any transposition: a stored as [2, 3] with ta set gives
    // m = 3 and k = 2. The operands fit when a's columns equal b's rows, both counted this way.
    const int64_t m = a.dims[ra - (ta ? 1 : 2)], k = a.dims[ra - (ta ? 2 : 1)];
    const int64_t k2 = b.dims[rb - (tb ? 1 : 2)], n = b.dims[rb - (tb ? 2 : 1)];
    if (k != k2) refuse("its operands of shapes " + dims_text(a.dims) + " and " + dims_text(b.dims) + " do not multiply: " +
                        std::to_string(k) + " columns against " + std::to_string(k2) + " rows");
    // Everything before the last two dimensions is batch. BatchMatMul needs these to be equal;
    // BatchMatMulV2 broadcasts them, so batches [4, 1] and [3] give [4, 3]. For MatMul they are
    // empty, which broadcasts to one matrix.
    const Dims batch_a(a.dims.begin(), a.dims.end() - 2), batch_b(b.dims.begin(), b.dims.end() - 2);
    if (op == "BatchMatMul" && batch_a != batch_b)
        refuse("its operands' batch dimensions " + dims_text(batch_a) + " and " + dims_text(batch_b) + " differ");
    const Dims batch = broadcast_dims(batch_a, batch_b);
    const std::vector<size_t> reads_a = broadcast_reads(batch_a, batch), reads_b = broadcast_reads(batch_b, batch);
    Dims out = batch;
    out.push_back(m), out.push_back(n);
    Num result = empty_like(a.type, out);
    // The number of stored elements in one matrix of each operand, the same with or without
    // transposition. Multiplied by a batch entry from reads_a or reads_b, it gives the place where
    // that matrix begins.
    const auto mk = static_cast<size_t>(m * k), kn = static_cast<size_t>(k * n);
    for (size_t g = 0; g < reads_a.size(); ++g)
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double fs = 0;
                uint64_t is = 0;
                for (int64_t t = 0; t < k; ++t) {
                    // Element (i, t) of the effective matrix is stored at (t, i) when transposed,
                    // where the stored rows have length m; hence t * m + i against i * k + t. The
                    // line below does the same for b, whose stored rows have length k when
                    // transposed and n otherwise.
                    const size_t ia = reads_a[g] * mk + static_cast<size_t>(ta ? t * m + i : i * k + t);
                    const size_t ib = reads_b[g] * kn + static_cast<size_t>(tb ? j * k + t : t * n + j);
                    // Integer products are added modulo 2^64 and wrapped once at the end, which
                    // keeps the low bits exact. When k is 0 this loop does not run and every
                    // element of the result is 0.
                    if (a.floating()) fs += a.f[ia] * b.f[ib];
                    else is += static_cast<uint64_t>(a.i[ia]) * static_cast<uint64_t>(b.i[ib]);
                }
                const size_t at = (g * static_cast<size_t>(m) + static_cast<size_t>(i)) * static_cast<size_t>(n) + static_cast<size_t>(j);
                if (a.floating()) result.f[at] = rounded(a.type, fs);
                else result.i[at] = wrapped(a.type, static_cast<int64_t>(is));
            }
    return bulk_of(std::move(result));
}

Bulk bias_add(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 2, "BiasAdd");
    const Dims& d = in[0].dims();
    const std::string format = attrs.texts.count("data_format") ? attrs.texts.at("data_format") : "";
    // An absent or empty format counts as NHWC, so the channels are taken from the last axis
    // unless NCHW is named.
    const bool first = format == "NCHW";
    if (format != "" && format != "NHWC" && format != "NCHW") refuse("its data_format '" + format + "' is not NHWC or NCHW");
    if (d.size() < 2 || in[1].dims().size() != 1 || in[1].dims()[0] != d[first ? 1 : d.size() - 1])
        refuse("its bias of shape " + dims_text(in[1].dims()) + " is not one value per channel of its input of shape " +
               dims_text(d));
    // With the channels last, ordinary broadcasting already lines the bias up, as shapes are
    // aligned at the end. With NCHW the bias is first reshaped to 1 everywhere but axis 1: 8
    // channels at rank 4 give [1, 8, 1, 1]. Added as a plain vector it would line up with the last
    // axis instead.
    if (!first) return binary("Add", in[0], in[1]);
    Dims column(d.size(), 1);
    column[1] = d[1];
    return binary("Add", in[0], in[1].reshaped(column));
}

Bulk add_n(const std::vector<Bulk>& in) {
    if (in.empty()) refuse("it sums no values");
    // Shapes are compared here because binary would broadcast unequal ones instead of refusing
    // them. Types are left to binary, which checks them at each addition.
    for (const Bulk& b : in)
        if (b.dims() != in[0].dims()) refuse("its values of shapes " + dims_text(in[0].dims()) + " and " + dims_text(b.dims()) + " differ");
    // Added from left to right, with each partial sum rounded to the element type, so the order of
    // the inputs can affect the last bits. A single input is returned as it is.
    Bulk sum = in[0];
    for (size_t k = 1; k < in.size(); ++k) sum = binary("AddN", sum, in[k]);
    return sum;
}

// Softmax and LogSoftmax over the last axis, each row in double precision.
Bulk softmax(const std::string& op, const Bulk& x) {
    Num a = num_of(x);
    if (!a.floating()) refuse(op + " of " + type_text(a.type) + " is not one of TensorFlow's kernels");
    if (a.dims.empty()) refuse("its input is a scalar");
    const auto row = static_cast<size_t>(a.dims.back());
    for (size_t r = 0; row && r < a.f.size(); r += row) {
        // The row's largest value is subtracted before the exponentials, which leaves the result
        // unchanged mathematically but keeps them at 1 or below for finite values. For [1000,
        // 1000] exp(1000) would overflow; shifted, both terms are 1, the sum is 2 and each result
        // is 0.5.
        double top = -std::numeric_limits<double>::infinity(), sum = 0;
        for (size_t k = 0; k < row; ++k) top = std::max(top, a.f[r + k]);
        for (size_t k = 0; k < row; ++k) sum += std::exp(a.f[r + k] - top);
        // The row is overwritten only now, after both the maximum and the sum have been read from
        // it. LogSoftmax subtracts the logarithm of the sum instead of taking the logarithm of the
        // quotient, so a very small probability does not underflow to 0 first.
        for (size_t k = 0; k < row; ++k) {
            const double shifted = a.f[r + k] - top;
            a.f[r + k] = rounded(a.type, op == "Softmax" ? std::exp(shifted) / sum : shifted - std::log(sum));
        }
    }
    return bulk_of(std::move(a));
}

// The kinds computed only by the device or only at run time: a constant one is refused.
const std::map<std::string, std::string>& uncomputed() {
    // Each text is a noun phrase that evaluate puts into its message, so it has to read well after
    // "the compile computes".
    static const std::map<std::string, std::string> why = {
        {"Conv2D", "a convolution"}, {"DepthwiseConv2dNative", "a convolution"},
        {"Conv2DBackpropInput", "a convolution"}, {"MaxPool", "a pooling"}, {"AvgPool", "a pooling"},
        {"FusedBatchNorm", "a batch norm"}, {"FusedBatchNormV2", "a batch norm"}, {"FusedBatchNormV3", "a batch norm"},
        {"SpaceToBatchND", "a space-to-batch rearrangement"}, {"BatchToSpaceND", "a batch-to-space rearrangement"},
    };
    return why;
}

}  // namespace

// The numbers are TensorFlow's DataType codes, as they appear in attributes such as DstT and Tidx.
// A code without an element type here gives no value: cast, range and list_diff refuse it, while
// shape_of falls back to Int32.
std::optional<ElementType> element_type_of(int64_t dtype) {
    switch (dtype) {
        case 1: return ElementType::Float32;
        case 2: return ElementType::Float64;
        case 3: return ElementType::Int32;
        case 4: return ElementType::UInt8;
        case 5: return ElementType::Int16;
        case 6: return ElementType::Int8;
        case 9: return ElementType::Int64;
        case 10: return ElementType::Bool;
        case 17: return ElementType::UInt16;
        case 19: return ElementType::Float16;
        default: return std::nullopt;
    }
}

// The inverse of element_type_of; the two tables have to change together. They round-trip for each
// type listed, which range relies on when it passes the code of its start value as the default for
// Tidx.
int64_t data_type_of(ElementType type) {
    switch (type) {
        case ElementType::Float32: return 1;
        case ElementType::Float64: return 2;
        case ElementType::Int32: return 3;
        case ElementType::UInt8: return 4;
        case ElementType::Int16: return 5;
        case ElementType::Int8: return 6;
        case ElementType::Int64: return 9;
        case ElementType::Bool: return 10;
        case ElementType::UInt16: return 17;
        case ElementType::Float16: return 19;
    }
    // Reached only by a value with no case above; 0 is not a code that element_type_of accepts.
    return 0;
}

std::string data_type_name(int64_t dtype) { return tensor::tf_type_name(dtype); }

// Answers by name alone, so true does not promise a result: evaluate may still refuse the types,
// shapes or attributes it is given. The structural names have to match the dispatch in evaluate,
// since a name listed only here would end in its final refusal.
bool computes(const std::string& op) {
    static const std::set<std::string> structural = {
        "Cast", "Reshape", "ExpandDims", "Squeeze", "Transpose", "Tile", "ReverseV2", "BroadcastTo", "GatherV2",
        "Gather", "OneHot", "Pad", "PadV2", "MirrorPad", "Slice", "StridedSlice", "Pack", "ConcatV2", "Concat",
        "Range", "Fill", "Select", "SelectV2", "Shape", "Size", "Rank", "Sum", "Mean", "Prod", "Max", "Min", "All",
        "Any", "MatMul", "BatchMatMul", "BatchMatMulV2", "BiasAdd", "AddN", "Softmax", "LogSoftmax"};
    return is_unary(op) || is_binary(op) || structural.count(op) > 0;
}

// The entry point for operations with one output. It sends the inputs to the handler for op, and a
// handler either returns a complete value or throws through refuse; there is no partial result.
// Device-only kinds are tested first so that they get their own explanation instead of the general
// one at the end.
Bulk evaluate(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    if (auto it = uncomputed().find(op); it != uncomputed().end())
        refuse("the compile computes " + it->second + " on the device, not while compiling");
    if (is_unary(op)) {
        count_inputs(in, 1, op);
        return unary(op, attrs, in[0]);
    }
    if (is_binary(op)) {
        count_inputs(in, 2, op);
        return binary(op, in[0], in[1]);
    }
    // The comma operator makes the count check finish before in[0] is read, so a missing input is
    // refused instead of being indexed. Operations whose handlers take the whole list check the
    // count themselves.
    if (op == "Cast") return count_inputs(in, 1, op), cast(attrs, in[0]);
    if (op == "Reshape") return count_inputs(in, 2, op), reshape(in[0], in[1]);
    if (op == "ExpandDims") return count_inputs(in, 2, op), expand_dims(in[0], in[1]);
    if (op == "Squeeze") return count_inputs(in, 1, op), squeeze(attrs, in[0]);
    if (op == "Transpose") return count_inputs(in, 2, op), transpose(in[0], in[1]);
    if (op == "Tile") return count_inputs(in, 2, op), tile(in[0], in[1]);
    if (op == "ReverseV2") return count_inputs(in, 2, op), reverse(in[0], in[1]);
    if (op == "BroadcastTo") return count_inputs(in, 2, op), broadcast_to(in[0], in[1]);
    if (op == "GatherV2")
        return count_inputs(in, 3, op), gather(in[0], in[1], scalar_integer(in[2], "axis"), attrs.integer("batch_dims", 0));
    if (op == "Gather") return count_inputs(in, 2, op), gather(in[0], in[1], 0, 0);
    if (op == "OneHot") return one_hot(attrs, in);
    if (op == "Pad" || op == "PadV2" || op == "MirrorPad") return pad(op, attrs, in);
    if (op == "Slice") return slice(in);
    if (op == "StridedSlice") return strided_slice(attrs, in);
    if (op == "Pack") return joined(in, attrs.integer("axis", 0), true);
    if (op == "ConcatV2" || op == "Concat") {
        // At least two inputs are needed, one value and the axis. This also makes back(), front()
        // and the iterator range below valid.
        if (in.size() < 2) refuse(op + " takes its values and an axis");
        const bool last = op == "ConcatV2";
        const int64_t axis = scalar_integer(last ? in.back() : in.front(), "axis");
        // ConcatV2 carries its axis as the last input and Concat as the first, so the opposite end
        // of the list is trimmed in each case and only the values are passed on.
        return joined(std::vector<Bulk>(in.begin() + (last ? 0 : 1), in.end() - (last ? 1 : 0)), axis, false);
    }
    if (op == "Range") return range(attrs, in);
    if (op == "Fill") return fill(in);
    if (op == "Select" || op == "SelectV2") return select(op, in);
    if (op == "Shape" || op == "Size" || op == "Rank") return count_inputs(in, 1, op), shape_of(op, attrs, in[0]);
    if (op == "Sum" || op == "Mean" || op == "Prod" || op == "Max" || op == "Min" || op == "All" || op == "Any")
        return reduce(op, attrs, in);
    if (op == "MatMul" || op == "BatchMatMul" || op == "BatchMatMulV2") return matmul(op, attrs, in);
    if (op == "BiasAdd") return bias_add(attrs, in);
    if (op == "AddN") return add_n(in);
    if (op == "Softmax" || op == "LogSoftmax") return count_inputs(in, 1, op), softmax(op, in[0]);
    refuse("the compile does not compute a constant " + op);
}

namespace {

// The parts of `value` along `axis`, each `sizes[k]` entries of it (Split, SplitV), or each
// one entry with the axis taken away (`drop`: Unpack).
std::vector<Bulk> cut(const Bulk& value, size_t axis, const std::vector<int64_t>& sizes, bool drop) {
    // The value is converted once and all the parts are read from it. The sizes are trusted to add
    // up to the axis, with each equal to 1 when drop is set; split_parts and unpacked arrange this
    // before calling.
    const Num a = num_of(value);
    const Dims strides = strides_of(a.dims);
    std::vector<Bulk> parts;
    int64_t start = 0;
    for (int64_t size : sizes) {
        Dims out = a.dims;
        if (drop) out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
        else out[axis] = size;
        parts.push_back(bulk_of(gathered(a, out, [&](const Dims& pos) {
            int64_t r = 0;
            // k walks the part's index while d walks the value's dimensions, and with drop the
            // part has no coordinate for the cut axis, so k stays put there. Unpacking [2, 3]
            // along axis 1, the third part has start 2, and its index (1) reads 1 * 3 + 2 = 5.
            for (size_t d = 0, k = 0; d < a.dims.size(); ++d) {
                if (d == axis) {
                    r += (start + (drop ? 0 : pos[k++])) * strides[d];
                } else {
                    r += pos[k++] * strides[d];
                }
            }
            return static_cast<size_t>(r);
        })));
        // Moved only after the part is complete: the mapping above captures start by reference,
        // and gathered has finished calling it by now.
        start += size;
    }
    return parts;
}

std::vector<Bulk> split_parts(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, op == "Split" ? 2 : 3, op);
    // The two operations order their inputs differently: Split has the axis first and then the
    // value, SplitV has the value, the sizes and then the axis.
    const Bulk& value = in[op == "Split" ? 1 : 0];
    if (value.dims().empty()) refuse("it splits a scalar");
    const size_t axis = axis_in(scalar_integer(in[op == "Split" ? 0 : 2], "axis"), value.dims().size(), "axis");
    const int64_t extent = value.dims()[axis];
    std::vector<int64_t> sizes;
    if (op == "Split") {
        const int64_t n = attrs.integer("num_split", 0);
        // A count below 1 is ruled out first, which keeps the remainder from being taken by 0. The
        // parts must be equal: an axis of 6 splits into 3 parts of 2 but not into 4.
        if (n < 1 || extent % n != 0)
            refuse("its axis of " + std::to_string(extent) + " entries does not split into " + std::to_string(n) + " parts");
        sizes.assign(static_cast<size_t>(n), extent / n);
        return cut(value, axis, sizes, false);
    }
    sizes = vector_integers(in[1], "sizes");
    // Works like the free size in reshape, but with a sum in place of a product: on an axis of 10
    // the sizes [3, -1, 2] have known 5, so the free one becomes 5.
    int64_t known = 0, free = -1;
    for (size_t k = 0; k < sizes.size(); ++k) {
        if (sizes[k] == -1 && free < 0) {
            free = static_cast<int64_t>(k);
        } else if (sizes[k] < 0) {
            refuse("its sizes " + dims_text(sizes) + " hold a negative size other than one -1");
        } else {
            known += sizes[k];
        }
    }
    if (free >= 0 && known <= extent) sizes[static_cast<size_t>(free)] = extent - known;
    int64_t total = 0;
    for (int64_t size : sizes) total += size;
    // cut does not look at the total, so it is checked here: the parts have to cover the axis with
    // neither a gap nor an overrun.
    if (sizes.empty() || total != extent)
        refuse("its sizes " + dims_text(sizes) + " do not add up to its axis of " + std::to_string(extent) + " entries");
    return cut(value, axis, sizes, false);
}

std::vector<Bulk> unpacked(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 1, "Unpack");
    if (in[0].dims().empty()) refuse("it unpacks a scalar");
    const size_t axis = axis_in(attrs.integer("axis", 0), in[0].dims().size(), "axis");
    // num defaults to the axis's own size, so leaving it out means no constraint; when given, it
    // must agree, as it states how many outputs there are.
    const int64_t extent = in[0].dims()[axis], num = attrs.integer("num", extent);
    if (num != extent) refuse("its num " + std::to_string(num) + " is not its axis of " + std::to_string(extent) + " entries");
    // One entry of size 1 for each position along the axis, with that axis removed from every
    // part. An axis of size 0 gives an empty list.
    return cut(in[0], axis, std::vector<int64_t>(static_cast<size_t>(extent), 1), true);
}

// The values of x that y does not hold, in x's order, and their places in x.
std::vector<Bulk> list_diff(const Attrs& attrs, const std::vector<Bulk>& in) {
    count_inputs(in, 2, "ListDiff");
    const Num x = num_of(in[0]), y = num_of(in[1]);
    if (x.dims.size() != 1 || y.dims.size() != 1)
        refuse("its operands of shapes " + dims_text(x.dims) + " and " + dims_text(y.dims) + " are not vectors");
    if (x.type != y.type) refuse("its operands are of types " + type_text(x.type) + " and " + type_text(y.type));
    // Collects places in x, not values, so that both outputs come from one list. Repeats in x are
    // kept if y lacks them: x = [1, 2, 1, 3] with y = [2] gives values [1, 1, 3] and places [0, 2,
    // 3]. Every element of x may be compared with all of y, so the cost grows with the product of
    // their lengths.
    std::vector<size_t> kept;
    for (size_t k = 0; k < x.size(); ++k) {
        bool held = false;
        for (size_t j = 0; j < y.size() && !held; ++j) held = x.at(k) == y.at(j);
        if (!held) kept.push_back(k);
    }
    const Dims out{static_cast<int64_t>(kept.size())};
    Num values = gathered(x, out, [&](const Dims& pos) { return kept[static_cast<size_t>(pos[0])]; });
    // Read apart from the values' type because it describes only the second output, the places,
    // which are Int32 unless the attribute says otherwise.
    const std::optional<ElementType> idx = element_type_of(attrs.integer("out_idx", data_type_of(ElementType::Int32)));
    if (!idx || (*idx != ElementType::Int32 && *idx != ElementType::Int64)) refuse("its out_idx is not int32 or int64");
    Num places = empty_like(*idx, out);
    for (size_t k = 0; k < kept.size(); ++k) places.i[k] = static_cast<int64_t>(kept[k]);
    // The order is part of the result: output 0 holds the values and output 1 their places.
    std::vector<Bulk> parts;
    parts.push_back(bulk_of(std::move(values)));
    parts.push_back(bulk_of(std::move(places)));
    return parts;
}

}  // namespace

// The counterpart of computes for operations that return a list of outputs. The two sets of names
// do not overlap, and a name accepted here has to go to evaluate_parts, because evaluate has no
// branch for it and would refuse it.
bool computes_parts(const std::string& op) {
    return op == "Split" || op == "SplitV" || op == "Unpack" || op == "ListDiff";
}

// Returns the outputs in their order, one Bulk for each. As in evaluate, an unsuitable operand
// throws, so a caller never receives only some of the parts.
std::vector<Bulk> evaluate_parts(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& in) {
    if (op == "Split" || op == "SplitV") return split_parts(op, attrs, in);
    if (op == "Unpack") return unpacked(attrs, in);
    if (op == "ListDiff") return list_diff(attrs, in);
    refuse("the compile does not compute the outputs of a constant " + op);
}

}  // namespace npu::ir::constant_eval
