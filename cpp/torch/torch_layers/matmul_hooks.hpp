// The matrix-multiply and fully connected operators' hook bodies over the IR operator:
// the shapes PyTorch's matmul and linear give, with the checks the converters and the
// operators make first. Plain C++; bind_matmul_nodes.cpp, bind_ops_matmul.cpp and
// bind_ops_linear.cpp read and write the host's records and attributes.
#pragma once

#include <optional>
#include <string>

#include "ir/operator.hpp"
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

}  // namespace npu::torch_ops::matmul
