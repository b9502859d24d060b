// Joining tensors, Concat, ConcatV2 and Pack: the hook bodies over the IR operator and the
// join axis. Plain C++; bind_join.cpp registers the classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// The join axis: set by the shape step (non-negative from then on); Pack's is its node's
// attribute until then.
struct JoinFields {
    std::optional<int64_t> axis;
};

// The axis as the shape step settled it; a step called before is refused.
size_t join_axis(const ir::Operator& op, const JoinFields& f);

// The output shape of `data` joined along `axis` (negative counts from the end), every
// other dimension the same; false while an input has no shape.
bool join_gen_shape(ir::Operator& op, JoinFields& f, int64_t axis, const std::vector<ir::Operator*>& data);
// One Copy request per input of `inputs`, placing its rows into its column range of every
// row of `out` (the output as the copies see it); rows too long for the copy command's
// strides are cut to fit. An input that holds nothing writes nothing; so does a join that
// is a value.
// A constant input is read through the stream its values were claimed by
// (join_update_weights), never from its block.
void join_write_copies(ir::Operator& op, const JoinFields& f, const std::vector<ir::Operator*>& inputs,
                       const ir::Shape& out, lower::WeightStore& weights);
// The weights step of a join that writes copies: each constant input claims its values as
// they lie, so that a constant another reader lays out in its own layout (a bias laid into
// a filter's stream) is copied from values of its own.
void join_update_weights(ir::Operator& op, const std::vector<ir::Operator*>& inputs, lower::WeightStore& weights);

// Concat (`axis_first`: the axis is input 0) and ConcatV2 (the axis is the last input);
// the other inputs are the data.
std::vector<ir::Operator*> concat_data(const ir::Operator& op, bool axis_first);
bool concat_gen_shape(ir::Operator& op, JoinFields& f, bool axis_first);
void concat_prepare_content(ir::Operator& op, const JoinFields& f, bool axis_first);
void concat_write_op_cmd(ir::Operator& op, const JoinFields& f, bool axis_first, lower::WeightStore& weights);

// Pack: inputs of one shape stacked along a new dimension at the axis.
bool pack_gen_shape(ir::Operator& op, JoinFields& f);
void pack_prepare_content(ir::Operator& op, const JoinFields& f);
void pack_write_op_cmd(ir::Operator& op, const JoinFields& f, lower::WeightStore& weights);

}  // namespace npu::ops
