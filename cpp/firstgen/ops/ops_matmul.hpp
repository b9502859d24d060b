// The matrix products: MatMul ([m, k] by [k, n]) and BatchMatMul (matching leading
// dimensions, one product per pair), computed while compiling when both operands are
// known, else by one NPU matrix multiply per pair. Plain C++.
#pragma once

#include <optional>
#include <string>

#include "operator.hpp"
#include "conv_arith.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsMatMul : public OpsBase {
public:
    using OpsBase::OpsBase;
    // The node's transpose_a and transpose_b. A flagged operand known while compiling takes
    // part transposed (its value transposed here); any other flagged operand is refused.
    bool transpose_a_ = false, transpose_b_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsBatchMatMul : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<bool> adj_x_, adj_y_;
    Dims batch_shape_, x_shape_, y_shape_;
    // Refuses an adjoint operand (the flags decoded from the node).
    void refuse_adjoints() const;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
