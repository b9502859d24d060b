// The roles of the d180 compile's operators, plain C++ over the IR: the model's inputs in
// SORTED_INPUT_OPS order, its separate outputs (the converters behind the model's outputs)
// in OUTPUT_OPS order, and the operators the calibration measures.
#pragma once

#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::compile_driver {

using OperatorList = std::vector<ir::Operator*>;

// The model inputs of `ops` (passes::is_model_input), the first of each name of
// `sorted_input_names` in that order; a name without one is an index error.
OperatorList model_inputs(const OperatorList& ops, const std::vector<std::string>& sorted_input_names);
// The separate outputs of `ops`, the first of each name of `output_names` in that order.
OperatorList model_outputs(const OperatorList& ops, const std::vector<std::string>& output_names);

// For every input, in order, the first operator of `ops` other than the inputs whose first
// input it is (an input's converter); an operator without inputs met on the way is an index
// error naming it.
OperatorList excluded_inputs(const OperatorList& inputs, const OperatorList& ops);

// The layer outputs the calibration measures: every operator of `ops` that is neither a
// constant nor a separate output, less the operators `excluded_inputs` gives for the
// inputs (whose records are copies of the inputs' own), in list order; and those.
struct MeasuredOutputs {
    OperatorList layer_outputs, excluded;
};
MeasuredOutputs measured_outputs(const OperatorList& ops, const OperatorList& inputs);

}  // namespace npu::compile_driver
