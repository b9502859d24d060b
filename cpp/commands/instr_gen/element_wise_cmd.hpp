// ElementWiseCmd: two tensors of one element count combined element by element (add,
// subtract, multiply, divide), flat-tiled into at most three op commands; and
// SquaredDifferenceCmd: (a - b)^2 as a subtraction into a scratch buffer followed by the
// scratch buffer multiplied by itself. Plain C++ over typed requests.
#pragma once

#include <cstdint>
#include <string>

#include "command_stream.hpp"

namespace npu::instr {

struct ElementWiseRequest {
    int64_t cmd_addr, data0_addr, data1_addr, out_addr, length, mode;
    std::string data0_format, data1_format, out_format;
    double data0_scale, data1_scale, out_scale;
};

// The mode code of "Add"/"AddV2"/"BiasAdd" 0, "Sub" 1, "Mul" 2, "Div" 3;
// "[BUG] calc_type <name> not supported" for any other.
int64_t tensor_tensor_mode(const std::string& calc_type);

struct SquaredDifferenceRequest {
    int64_t cmd_addr, data0_addr, data1_addr, tmp_addr, out_addr, length;
    std::string data0_format, data1_format, out_format;
    double data0_scale, data1_scale, out_scale;
};

// Appends the run of element-wise commands of one request (none for no element).
void build_element_wise(CommandStream& out, const ElementWiseRequest& r);
// Appends the subtraction run and then the multiplication run.
void build_squared_difference(CommandStream& out, const SquaredDifferenceRequest& r);

}  // namespace npu::instr
