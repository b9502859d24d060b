// The plain rules of the first generation's element-wise arithmetic: whether a broadcast
// Add, Sub, Mul or BiasAdd runs in the convolution form and the parameters of that form,
// and AddN's shape, sum and addition chain. Plain C++ over shapes and numbers; every
// refusal names the node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "view_shapes.hpp"

namespace npu::firstgen {

// The convolution form's view of the two inputs: `data_input` (0 or 1) is the larger
// input, the other the vector, and `para` is [calc_col, calc_row, arith_ctr, ctr]: the data
// is [ctr][calc_row][arith_ctr][calc_col] and the vector [ctr][arith_ctr]. An empty `para`
// means the shapes do not fit that layout.
struct ConvFormParams {
    std::vector<int64_t> para;
    int data_input = 0;
};

// What decides the form: the two input shapes, the output shape, and whether the operator
// is a BiasAdd on NCHW data (its bias then runs along the channels).
struct ArithShapes {
    Dims input0, input1, output;
    bool nchw_bias_add = false;
};

// The list of a data shape and a vector shape padded to the data's rank, walked from the
// innermost dimension (empty when a further difference follows the outer block).
std::vector<int64_t> conv_para_list(const Dims& data, const Dims& vector);

// The data input and the parameter list of the two inputs; a single-element vector gives
// [output count, 1, 1, 1].
ConvFormParams conv_form_params(const ArithShapes& s);

// Whether a broadcast operation runs in the convolution form: neither input larger along
// a dimension where the other is, the shapes fit the layout, calc_col at least 9 and
// arith_ctr below 20 or calc_col above 30.
bool optimize_by_conv(const ArithShapes& s);

// What Add, Sub, Mul and BiasAdd's shape step decides: the broadcast shape, the device
// ("npu" without a broadcast copy, "cpu_npu" with one, "cpu_npu_cpu" in the convolution
// form) and whether the form's steps are still to be placed around it.
struct ArithChoice {
    Dims shape;
    std::string device;
    bool need_expand = false;
};

// The choice for inputs of `input0` and `input1` on an operator of `type` whose device is
// `device` so far; a BiasAdd's bias must be one-dimensional and, for "NHWC" or "NCHW"
// `data_format`, as long as the data's channels ("[ERROR] <node> BiasAdd dim must be 1",
// "[ERROR] <node> BiasAdd input shape error: ..." with both shapes); shapes that do not broadcast fail with
// "broadcasting error".
ArithChoice arith_choice(const std::string& node, const std::string& type, const std::string* data_format,
                         const Dims& input0, const Dims& input1, const std::string& device);

// AddN: at least two inputs, each of the first input's element count (a shorter one
// would be read past its end); the output takes the first input's shape.
Dims addn_shape(const std::string& node, const std::vector<Dims>& inputs);

// The element-wise sum of the inputs' values, in input order (equal element counts).
std::vector<double> addn_sum(const std::string& node, const std::vector<std::vector<double>>& values);

// One addition of AddN's chain: `first` + input `second` into the output, where `first`
// is input 0 for the first addition and the output itself for every later one.
struct AddStep {
    bool first_is_output;
    int second;
};
std::vector<AddStep> addn_chain(size_t input_count);

}  // namespace npu::firstgen
