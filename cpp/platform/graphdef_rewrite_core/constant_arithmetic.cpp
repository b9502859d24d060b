// Element-wise float32 arithmetic over constants, as TensorFlow's CPU kernels compute it.
#include "constant_arithmetic.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define NPU_HAS_MXCSR 1
#else
#define NPU_HAS_MXCSR 0
#endif

namespace npu::graphdef_rewrite {
namespace {

using Unary = float (*)(float);
using Binary = float (*)(float, float);

// A denormal input reads as zero, as under the flush-to-zero mode of TensorFlow's kernels;
// made explicit for the operations computed in double precision, where the mode does not
// reach the float32 operand.
float flushed(float a) { return std::fpclassify(a) == FP_SUBNORMAL ? std::copysign(0.0f, a) : a; }

// Each element one IEEE operation, rounded once (SquaredDifference: the difference, then
// its square, as TensorFlow's kernel computes it; Rsqrt: 1/sqrt in double precision,
// rounded once to float32); Maximum and Minimum choose one operand, as TensorFlow's
// kernels do; Relu and Relu6 clamp, a NaN staying as it is and a zero or a denormal
// below the clamp giving +0, as TensorFlow's kernels give them.
const std::map<std::string, Unary>& unary_ops() {
    static const std::map<std::string, Unary> ops = {
        {"Neg", [](float a) { return -a; }},
        {"Abs", [](float a) { return std::fabs(a); }},
        {"Square", [](float a) { return a * a; }},
        {"Sqrt", [](float a) { return std::sqrt(a); }},
        {"Reciprocal", [](float a) { return 1.0f / a; }},
        {"Rsqrt", [](float a) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(flushed(a)))); }},
        {"Relu", [](float a) {
             a = flushed(a);
             return std::isnan(a) || a > 0.0f ? a : 0.0f;
         }},
        {"Relu6", [](float a) {
             a = flushed(a);
             return std::isnan(a) ? a : a > 0.0f ? std::min(a, 6.0f) : 0.0f;
         }},
    };
    return ops;
}

const std::map<std::string, Binary>& binary_ops() {
    static const std::map<std::string, Binary> ops = {
        {"Add", [](float a, float b) { return a + b; }},
        {"AddV2", [](float a, float b) { return a + b; }},
        {"Sub", [](float a, float b) { return a - b; }},
        {"Mul", [](float a, float b) { return a * b; }},
        {"RealDiv", [](float a, float b) { return a / b; }},
        {"Div", [](float a, float b) { return a / b; }},
        {"SquaredDifference", [](float a, float b) {
             const float d = a - b;
             return d * d;
         }},
        // a NaN operand gives NaN; of two equal values (0 and -0) the first
        {"Maximum", [](float a, float b) {
             a = flushed(a), b = flushed(b);
             return std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? b : a);
         }},
        {"Minimum", [](float a, float b) {
             a = flushed(a), b = flushed(b);
             return std::isnan(a) ? a : std::isnan(b) ? b : (b < a ? b : a);
         }},
    };
    return ops;
}

// TensorFlow's kernels run with denormals flushed to zero; so does the arithmetic while
// one of these lives.
class FlushDenormals {
public:
#if NPU_HAS_MXCSR
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

}  // namespace

// The broadcast of two shapes (aligned at their last dimension, a 1 stretched), or none.
std::optional<std::vector<int64_t>> broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    const size_t rank = std::max(a.size(), b.size());
    std::vector<int64_t> out(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da < 0 || db < 0) return std::nullopt;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[k] = da == 1 ? db : da;
    }
    return out;
}

int64_t broadcast_count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// For each element of `out`, the index of the element of `in` it reads: `in` aligned at
// the last dimension, a dimension of 1 read at 0.
static std::vector<int64_t> source_strides(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
    std::vector<int64_t> strides(out.size(), 0);
    int64_t stride = 1;
    for (size_t k = in.size(); k-- > 0;) {
        const size_t o = k + (out.size() - in.size());
        strides[o] = in[k] == 1 ? 0 : stride;
        stride *= in[k];
    }
    return strides;
}

// Calls `f(i, ia, ib)` for every element i of `out` (row-major) with the indexes of the
// elements of `a` and `b` it reads.
void for_each_broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b, const std::vector<int64_t>& out,
                        const std::function<void(int64_t, int64_t, int64_t)>& f) {
    const std::vector<int64_t> sa = source_strides(a, out), sb = source_strides(b, out);
    const int64_t n = broadcast_count(out);
    std::vector<int64_t> pos(out.size(), 0);
    int64_t ia = 0, ib = 0;
    for (int64_t i = 0; i < n; ++i) {
        f(i, ia, ib);
        for (size_t k = out.size(); k-- > 0;) {
            ++pos[k];
            ia += sa[k];
            ib += sb[k];
            if (pos[k] < out[k]) break;
            ia -= sa[k] * pos[k];
            ib -= sb[k] * pos[k];
            pos[k] = 0;
        }
    }
}

int constant_arity(const std::string& op) {
    if (unary_ops().count(op)) return 1;
    if (binary_ops().count(op)) return 2;
    return 0;
}

bool constant_arithmetic_available() { return NPU_HAS_MXCSR != 0; }

std::optional<std::vector<int64_t>> constant_result_shape(const std::string& op,
                                                          const std::vector<std::vector<int64_t>>& shapes) {
    const int arity = constant_arity(op);
    if (arity == 0 || shapes.size() != static_cast<size_t>(arity)) return std::nullopt;
    for (const auto& s : shapes)
        for (int64_t d : s)
            if (d < 0) return std::nullopt;
    return arity == 1 ? std::optional<std::vector<int64_t>>(shapes[0]) : broadcast_shape(shapes[0], shapes[1]);
}

std::optional<FloatTensor> evaluate_constant(const std::string& op, const std::vector<const FloatTensor*>& inputs) {
    std::vector<std::vector<int64_t>> shapes;
    for (const FloatTensor* t : inputs) {
        if (t == nullptr || static_cast<int64_t>(t->values.size()) != broadcast_count(t->shape)) return std::nullopt;
        shapes.push_back(t->shape);
    }
    std::optional<std::vector<int64_t>> shape = constant_result_shape(op, shapes);
    if (!shape || !constant_arithmetic_available()) return std::nullopt;
    FloatTensor out{*shape, std::vector<float>(static_cast<size_t>(broadcast_count(*shape)))};
    FlushDenormals flush;
    if (inputs.size() == 1) {
        const Unary f = unary_ops().at(op);
        for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = f(inputs[0]->values[i]);
        return out;
    }
    const Binary f = binary_ops().at(op);
    const std::vector<float>& a = inputs[0]->values;
    const std::vector<float>& b = inputs[1]->values;
    if (inputs[0]->shape == inputs[1]->shape) {
        for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = f(a[i], b[i]);
        return out;
    }
    for_each_broadcast(inputs[0]->shape, inputs[1]->shape, out.shape,
                       [&](int64_t i, int64_t ia, int64_t ib) { out.values[i] = f(a[ia], b[ib]); });
    return out;
}

}  // namespace npu::graphdef_rewrite
