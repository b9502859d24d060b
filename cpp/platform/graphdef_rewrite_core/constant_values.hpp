// The typed graph's constants as the compiler's own evaluator reads and gives them: a
// tensor's value as a typed buffer (float32 values, shape integers, or the decoded value of
// any other numeric or boolean type), a node's attributes as the evaluator's, and a result
// as the constant's tensor (float32 values, integers, or its own record for another
// type). Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/constant_eval.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// The value of a tensor in its element type; none for a tensor without its elements (a
// value of a type the evaluator does not hold, a host's record).
std::optional<ir::Bulk> tensor_bulk(const Tensor& t);

// The value of `elements` (row-major, little-endian, of TensorFlow's type `dtype` and
// `shape`) decoded as a typed buffer; none for a type the evaluator does not hold.
std::optional<ir::Bulk> decoded_bulk(int dtype, const std::vector<int64_t>& shape, std::string_view elements);

// The constant tensor of `value`: float32 values, int32 / int64 integers (int64 written
// element by element), any other type packed into its own record.
Tensor tensor_of(const ir::Bulk& value);

// The attributes of `node` the evaluator reads.
ir::constant_eval::Attrs evaluator_attrs(const Node& node);

}  // namespace npu::graphdef_rewrite
