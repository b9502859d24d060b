// Joining tensors along one axis, planned once for every front end: the joined shape, the
// compile-time value and one Copy request per input into its column range of every output
// row. Plain C++ over the IR operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/operator.hpp"
#include "ir/value_state.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower::ops {

using ir::Shape;

// Why inputs do not join: a dimension before the axis differs from the first input's
// (Leading), or the rank or a dimension after the axis does (Trailing).
enum class JoinMismatch { None, Leading, Trailing };

// The shapes of `inputs` joined along `axis` (in range of the first): the first's shape
// with the axis the sum of theirs; `why` tells where an input differs (the shape is then
// meaningless).
Shape joined_shape(const std::vector<Shape>& inputs, size_t axis, JoinMismatch& why);

// The joined value: per outer row (`outer` rows), each input's run of `chunks[i]` values
// in turn, in the inputs' promoted element type, flat. An input holding fewer values than
// its runs need is refused, naming `op`.
ir::Bulk join_values(const ir::Operator& op, const std::vector<ir::Operator*>& data, const std::vector<int64_t>& chunks,
                     int64_t outer);

// One Copy request per input of `inputs` into `run`, placing its rows into its column range
// of every row of `out` (the output as the copies see it) joined along `axis`; rows too
// long for the copy command's strides are cut to fit. An input that holds nothing writes
// nothing.
void join_copies(CommandRun& run, ir::Operator& op, const std::vector<ir::Operator*>& inputs, const Shape& out,
                 size_t axis, const Settings& s);
// The same copies, each constant input read through the stream its values were claimed by
// (stream_keys' claim_operands, in the join's weights step): a constant that a fused reader
// laid out in its own layout is read from the join's copy of its values, never from its block.
void join_copies(CommandRun& run, WeightStore& store, ir::Operator& op, const std::vector<ir::Operator*>& inputs,
                 const Shape& out, size_t axis, const Settings& s);

}  // namespace npu::lower::ops
