// The matrix-multiply and fully connected operators' hook bodies over the IR operator:
// the shapes PyTorch's matmul and linear give, with the checks the converters and the
// operators make first. Plain C++; bind_matmul_nodes.cpp, bind_ops_matmul.cpp and
// bind_ops_linear.cpp read and write the host's records and attributes.
#pragma once

#include <optional>
#include <string>

#include "ir/operator.hpp"
#include "lowering/ops/matmul.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"
#include "op_support.hpp"

namespace npu::torch_ops::matmul {

// The converter's test of a matmul's second operand: every dimension before its last two
// is 1 (a batch of matrices is refused, naming the operator).
void check_single_weight_matrix(const std::string& name, const Shape& weight);

// The shape of torch.matmul(data, weight) (plus a bias broadcast against it): vector,
// matrix and batched products, leading dimensions broadcast. The inner dimension is
// checked first as the MatMul operators check it: data's last entry against the product
// of the weight's entries but its last.
Shape matmul_shape(const std::string& name, const Shape& data, const Shape& weight,
                   const std::optional<Shape>& bias = std::nullopt);

// The shape of a Linear: data with its last entry replaced by the weight's
// out_features; the weight is [out_features, in_features].
Shape linear_shape(const std::string& name, const Shape& data, const Shape& weight);

// The hooks' shape step: the own shape, its size in the compile's element size, and the
// model's axis order as its layout (transpose_dim None).
void matmul_gen_shape(ir::Operator& op, bool has_biasadd);
void linear_gen_shape(ir::Operator& op);

// ---- weights and commands, on the lowering's matrix multiply (lower::ops) ----
// The two forms the hooks map onto the one plan: MatMul and MatMulBiasAdd multiply by their
// second operand as the model holds it, [..., K, N] ("IO"), a constant laid out while
// compiling or a tensor computed at run time; Linear by its weight [out, in] ("OI"), always
// a constant, its compression record kept on the operator too.
enum class Form { MatMul, Linear };

// Whether a second operand is laid out while compiling: a prepared, resident Const that
// aliases nothing (anything else is multiplied at run time).
bool frozen_second_operand(ir::Operator& weight);

// The lowering's record of `op` (data and output viewed as rows).
lower::ops::MatMulRecord record_of(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight);

// The refusals in each form's words: data of more rows than the batch limit, a weight to
// compress over the compression limit (MAC-aligned output columns and input rows, the bias
// row included).
lower::ops::MatMulTexts texts_of(const std::string& name, Form form);

// update_weights: the request's shapes and bias, and for a constant weight its layout
// (shared with, or copied from, another reader of the same constant) and compression switch.
void update_weights(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight, lower::WeightStore& weights,
                    lower::RequestRecord& request);
// acquire_tmp_size: the scratch of a run-time second operand's tile-ordered copy.
void acquire_tmp_size(ir::Operator& op, bool frozen_weight);
// write_op_cmd: the fc command (behind a run-time operand's copies), recorded in `request`.
void write_op_cmd(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight, lower::WeightStore& weights,
                  lower::RequestRecord& request);

}  // namespace npu::torch_ops::matmul
