// Lowering of the element-wise forms: a tensor with a scalar (either operand first), two
// tensors element for element, a tensor with a per-channel vector, the squared
// difference, the activations (PReLU with its slope tensor) and the batch norm. 16-bit float data and output, scales 1.
//
// Each form is a typed request holding what its record keeps (the names the command
// generator's requests use); the lowering fills in `cmd_addr`, the place the form's
// first command takes in the run, and appends the words.
#pragma once

#include "lowering.hpp"

namespace npu::lower {

// "TensorScalar" (tensor op scalar) or "TensorRScalar" (scalar op tensor); the scalar
// is an fp16 code.
struct ScalarForm {
    bool scalar_first = false;
    std::string calc_type;
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0, scalar = 0;
    Shape shape;
    const char* kind() const { return scalar_first ? "TensorRScalar" : "TensorScalar"; }
};
void tensor_scalar(CommandRun& run, ScalarForm& f);

// "ElementWise" (two tensors of the shape) or "TensorVector" (input 1 one element per
// channel, the last dimension).
struct BinaryForm {
    bool per_channel = false;
    std::string calc_type;
    int64_t cmd_addr = 0, data0_addr = 0, data1_addr = 0, out_addr = 0;
    Shape shape;
    const char* kind() const { return per_channel ? "TensorVector" : "ElementWise"; }
};
void tensor_binary(CommandRun& run, BinaryForm& f, const Settings& s);

// (x - y)^2: the difference into `tmp_addr`, then its square into the output.
struct SquaredDifferenceForm {
    int64_t cmd_addr = 0, data0_addr = 0, data1_addr = 0, tmp_addr = 0, out_addr = 0;
    Shape shape;
};
void squared_difference(CommandRun& run, SquaredDifferenceForm& f);

// One activation of the generator's table ("Relu", "Selu", "Sigmoid", "Tanh", ...);
// `relu_max_value` is the bound a Relu takes (0: none), -1 where the form has none.
struct ActivationForm {
    std::string calc_type;
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0, relu_max_value = -1;
    Shape shape;
};
void activation(CommandRun& run, ActivationForm& f);

// The PReLU activation over two tensors of one shape: the data and its slopes, one slope
// per element (the slope of the element's channel).
struct PReluForm {
    int64_t cmd_addr = 0, data_addr = 0, slope_addr = 0, out_addr = 0;
    Shape shape;
};
void prelu(CommandRun& run, PReluForm& f);

// x * multiplier + addend, both one element per channel.
struct BatchNormForm {
    int64_t cmd_addr = 0, data0_addr = 0, data1_addr = 0, data2_addr = 0, out_addr = 0;
    Shape shape;
};
void batch_norm(CommandRun& run, BatchNormForm& f, const Settings& s);

}  // namespace npu::lower
