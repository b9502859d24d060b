// What the element-wise families (arithmetic, MCU binaries, activations, unary math,
// copies and conversions) share: addresses, command requests and their
// chaining, shape texts for messages, and compile-time evaluation over contiguous
// buffers with numpy's broadcasting. Plain C++ over the IR operator.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/lowering.hpp"
#include "lowering/request_record.hpp"
#include "lowering/stream_keys.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops::elementwise {

constexpr int64_t WORD_BYTES = 4;  // one command word

// An input `reader` reads: a constant by the key its weights step asked (claim_read_inputs).
inline int64_t input_addr(ir::Operator& reader, ir::Operator& input) { return lower::operand_address(reader, input); }
// The operator's own output address: its own role field, never a target's.
inline int64_t output_addr(ir::Operator& op) { return lower::output_address(op); }
// The command address `words_before` words behind the operator's first command word.
inline int64_t command_addr(ir::Operator& op, int64_t words_before = 0) {
    return lower::space_address("CMD", checked_add(op.cmd_addr, checked_mul(words_before, WORD_BYTES)));
}

inline int64_t word_count(ir::Operator& op) { return static_cast<int64_t>(op.cmd_words.size()); }

// Operators computed at compile time, and those aliasing their input's value, write nothing.
using lower::writes_nothing;

// The fp16 bit pattern of a constant, as the commands take a scalar.
inline int64_t fp16_code(double v) { return fp16::from_float(static_cast<float>(v)); }

// The first of a constant's fp16 codes, as the command's immediate.
inline int64_t scalar_code_of(const ir::Bulk& codes) {
    if (codes.empty()) fail_index("list index out of range");
    return codes.visit([](const auto& held) {
        const double first = static_cast<double>(held[0]);
        if (first != std::floor(first)) fail_type("scalar must be an integer");
        return static_cast<int64_t>(held[0]);
    });
}
// The scalar a command takes from a one-element constant: the first code of its hardware form.
inline int64_t scalar_code(ir::Operator& op) {
    const ir::ValueSlot& hard = op.hard_slot();
    if (hard.is_none()) fail_type("'NoneType' object is not iterable");
    if (!hard.get()) fail_type("scalar must be an integer");
    return scalar_code_of(*hard.get());
}

// "[1, 8, 8, 16]": a shape as the messages print it.
inline std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The plain product of a shape (0 when a dimension is 0), unlike get_shape_num.
inline int64_t product(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d);
    return n;
}

// The shape without its leading dimensions of size 1; an empty or all-ones shape gives [1].
inline Shape simplified(const Shape& shape) {
    size_t first = 0;
    while (first < shape.size() && shape[first] == 1) ++first;
    if (first == shape.size()) return Shape{1};
    return Shape(shape.begin() + static_cast<std::ptrdiff_t>(first), shape.end());
}

// An input's compile-time value laid out in its shape.
struct Array {
    std::vector<double> values;
    Shape shape;
};

inline Array array_of(ir::Operator& input) {
    Array a{input.values(), shape_of(input)};
    if (static_cast<int64_t>(a.values.size()) != product(a.shape))
        fail_value("cannot reshape array of size " + std::to_string(a.values.size()) + " into shape " +
                   shape_text(a.shape));
    return a;
}

// f applied to every element pair of `a` and `b` broadcast against each other (numpy's
// rules: aligned at the last dimension, a dimension of 1 repeats), row-major.
template <class F>
std::vector<double> broadcast_apply(const Array& a, const Array& b, F f) {
    const size_t rank = std::max(a.shape.size(), b.shape.size());
    auto padded = [rank](const Shape& s) {
        Shape p(rank - s.size(), 1);
        p.insert(p.end(), s.begin(), s.end());
        return p;
    };
    const Shape pa = padded(a.shape), pb = padded(b.shape);
    Shape out(rank);
    for (size_t i = 0; i < rank; ++i) {
        if (pa[i] != pb[i] && pa[i] != 1 && pb[i] != 1)
            fail_value("operands could not be broadcast together with shapes " + shape_text(a.shape) + " " +
                       shape_text(b.shape));
        out[i] = pa[i] == 1 ? pb[i] : pa[i];
    }
    std::vector<double> result(static_cast<size_t>(product(out)));
    for_each_broadcast_pair(out, broadcast_strides(pa, out), broadcast_strides(pb, out),
                            [&](int64_t n, int64_t ia, int64_t ib) {
                                result[static_cast<size_t>(n)] =
                                    f(a.values[static_cast<size_t>(ia)], b.values[static_cast<size_t>(ib)]);
                            });
    return result;
}

// f applied to every element of the operator's first input; the result becomes the
// operator's compile-time value and the operator is marked prepared. Nothing happens
// while an input's value is unknown.
template <class F>
void fold_unary(ir::Operator& op, F f) {
    if (!inputs_prepared(op)) return;
    Array a = array_of(input_of(op, 0));
    for (double& v : a.values) v = f(v);
    ir::write_values(op, std::move(a.values));
    op.is_content_prepared_ = op.is_resident_ = true;
}

// numpy's floor division and floor modulo of doubles (a zero divisor gives inf or nan).
inline double floor_divide(double a, double b) { return std::floor(a / b); }
inline double floor_modulo(double a, double b) { return a - std::floor(a / b) * b; }

// One tensor-with-scalar request of the kind `cmd_op` (TensorScalar or TensorRScalar) over
// input 0, with `scalar` an fp16 code.
inline void write_scalar_request(ir::Operator& op, int64_t scalar, const std::string& calc_type,
                                 lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        lower::ScalarForm f;
        f.scalar_first = op.cmd_op == "TensorRScalar";
        f.calc_type = calc_type;
        f.data_addr = input_addr(op, input_of(op, 0));
        f.scalar = scalar;
        f.shape = own_shape(op);
        f.out_addr = output_addr(op);
        lower::tensor_scalar(run, f);
        lower::records::record(request, f);
    });
}

}  // namespace npu::ops::elementwise
