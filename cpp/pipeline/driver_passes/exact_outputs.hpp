// Outputs whose values are known while compiling (a Const, a Shape of a fixed shape, the
// arithmetic the compile folds) are written as the NPU writes every output: through fp16
// numbers, which hold each integer to 2,048 and, beyond it, the multiples of ever larger
// powers of two alone. An output of an integer element type is the graph's integers: one
// whose values fp16 does not hold exactly is refused before any command is written, naming
// it, its type and its values, where writing it would round them (3,001 to 3,000, 70,001
// to infinity). A real output is computed in fp16 by the NPU's own precision and passes.
// Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace npu::driver {

// The element type of the output of a node of type `op` with the attributes `attrs` ((key,
// AttrValue bytes)), by TensorFlow's naming: a source's dtype, a Shape's, Size's or Rank's
// out_type, a Cast's DstT, else T; none when it has none of them.
std::optional<int64_t> output_element_type(const std::string& op,
                                           const std::vector<std::pair<std::string, std::string>>& attrs);

// Whether TensorFlow's element type `dtype` is an integer one (int8 ... uint64).
bool integer_type(int64_t dtype);

// The refusal of output `name`, a node of type `op` whose values `values` of TensorFlow's
// element type `dtype` are known while compiling, or none when the type is no integer one
// or fp16 holds every value: "[ERROR] <name> <op>: an output of tf.int32 values known while
// compiling, [3001, 5, ...] (8 values), which the NPU writes as fp16 numbers, where 3001
// is none (fp16 holds each integer to 2048, and beyond it fewer): ..." with the way round.
std::optional<std::string> inexact_output_refusal(const std::string& name, const std::string& op, int64_t dtype,
                                                  const std::vector<double>& values);

}  // namespace npu::driver
