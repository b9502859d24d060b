// Two-input arithmetic, Pow, the element-wise family (Add, Sub, Mul, Div ...), BiasAdd and
// SquaredDifference: the hook bodies over the IR operator and the fields the shape step
// decides. Plain C++; bind_arithmetic.cpp registers the classes.
//
// An arithmetic operator runs as one main command in one of four forms, chosen from its
// operands' shapes: ElementWise (equal shapes), TensorVector (a vector along the last
// dimension), TensorScalar (a compile-time value), TensorRScalar (a compile-time value as
// the first operand). A smaller operand that no form takes as it is is first broadcast
// into the temporary buffer by a MatMul with a frozen row of ones (the expanded form); a
// fix-up command reverses Sub and Div when the smaller operand came first and the main
// command could not take it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// What the shape step decides (the command form is the operator's `cmd_op`), and the
// frozen row's compression record (expanded form only).
struct ArithFields {
    bool is_expand_scalar = false, is_rscalar = false;
    std::optional<ir::CompressionRecord> compress_info;
    int64_t expansion_values = -1;  // the ones row's values, once the weights step laid it out
};

// Pow: the exponent is one value known at compile time; one TensorScalar command.
bool pow_gen_shape(ir::Operator& op);
void pow_prepare_content(ir::Operator& op);
void pow_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);
// The element operations of the two inputs broadcast against each other.
int64_t binary_flops(const ir::Operator& op);

// The input with more elements first (the first on a tie), then the other.
std::pair<ir::Operator*, ir::Operator*> larger_and_smaller(ir::Operator& first, ir::Operator& second);
// The command form of two input shapes and whether the smaller operand comes first in an
// operation whose operand order matters.
std::pair<std::string, bool> arith_command_form(const ir::Shape& in0, const ir::Shape& in1, const ir::Shape& shape,
                                                const std::string& calc_type);
// Rows and columns of the expansion: the smaller operand as a [batch, 1] matrix times a
// [1, out] row of ones.
std::pair<int64_t, int64_t> arith_matmul_batch_out(const ir::Operator& op, const std::string& form,
                                                   ir::Operator& small);
// The broadcast shape and the command form; `warning` gets the line to print for a slow
// run-time vector (empty: none). False while an input has no shape.
bool arith_gen_shape(ir::Operator& op, ArithFields& f, std::string& warning);
// The value computed from the inputs' values, when they are known.
void arith_prepare_content(ir::Operator& op);
// The expanded form's frozen row of ones, laid out as MatMul weights (compressed when
// the compile compresses MatMul weights) into the operator's read-only data.
void arith_update_weights(ir::Operator& op, ArithFields& f, lower::WeightStore& weights);
void arith_acquire_tmp_size(ir::Operator& op, const ArithFields& f);
void arith_write_op_cmd(ir::Operator& op, const ArithFields& f, lower::WeightStore& weights,
                        lower::RequestRecord& request);

// BiasAdd: always the vector form, the bias along the data's last dimension.
bool bias_add_gen_shape(ir::Operator& op, const std::string& data_format);

// SquaredDifference, (x - y)² over two inputs of one shape; never folded.
bool squared_difference_gen_shape(ir::Operator& op);
void squared_difference_prepare_content(const ir::Operator& op);
void squared_difference_acquire_tmp_size(ir::Operator& op);
void squared_difference_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);
int64_t squared_difference_flops(const ir::Operator& op);

}  // namespace npu::ops
