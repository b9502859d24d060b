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
    // part transposed (its value transposed here: a right one travels so with the commands,
    // a left one is written transposed as data of the operator's own); any other flagged
    // operand is refused.
    bool transpose_a_ = false, transpose_b_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsBatchMatMul : public OpsBase {
public:
    using OpsBase::OpsBase;
    // The node's adj_x and adj_y (none where the node has none), honoured as MatMul's
    // transpose flags are.
    std::optional<bool> adj_x_, adj_y_;
    // The operands' batch extents and their matrices as they take part (transposed where
    // a flag says), once the batches agree.
    Dims batch_shape_, x_shape_, y_shape_;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
