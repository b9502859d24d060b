// The roles of the v120 compile's operators (roles.cpp) and its state check
// (state_pairs.cpp), plain C++ over the IR: the model's inputs in the order their nodes
// stand in the file, its separate-output copies in OUTPUT_OPS order, and the state pairs a
// model with state carries (its second and later inputs against its first outputs).
#pragma once

#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::graphdef_driver {

using OperatorList = std::vector<ir::Operator*>;

// Input k+1 and output k of a model with state are one state, read and written: their
// shapes must be equal, else an "[ERROR] " line names both and their shapes.
void check_state_pairs(const OperatorList& inputs, const OperatorList& outputs);

// (Which operators are model inputs and separate outputs, and which get a separate-output
// copy: passes::is_model_input, passes::is_separate_output, passes::named_operators.)
// The first of `selected` of each name of `input_order`, in that order.
OperatorList ordered_inputs(const OperatorList& selected, const std::vector<std::string>& input_order);
OperatorList ordered_outputs(const OperatorList& selected, const std::vector<std::string>& output_names);

}  // namespace npu::graphdef_driver
