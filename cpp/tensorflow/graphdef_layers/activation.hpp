// Activations, Relu, Relu6, Selu, Sigmoid, Tanh, and SeluNeg (the negative branch of a
// split SELU that a fusion pattern gathered into one operator): the hook bodies over the
// IR operator. Plain C++; bind_activation.cpp registers the classes.
#pragma once

#include <string>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"

namespace npu::ops {

// The output takes its input's shape; false while the input has none.
bool activation_gen_shape(ir::Operator& op);
// The value computed in double precision from the input's value, when that is known.
void activation_prepare_content(ir::Operator& op, const std::string& type);
// One "Active" request, recorded in `request`; nothing for an operator that writes none.
void activation_write_op_cmd(ir::Operator& op, const std::string& type, lower::RequestRecord& request);

// SeluNeg: (-scale * alpha) * (exp(-relu(-x)) - 1), from its inputs [x, move constant],
// -scale * alpha as the split graph holds it (folds::SELU_NEG_SCALE_ALPHA).
void selu_neg_prepare_content(ir::Operator& op);
void selu_neg_acquire_tmp_size(ir::Operator& op);
// Three commands through a temporary buffer; `request` records the last of them.
void selu_neg_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);

}  // namespace npu::ops
