// The Pad operator's hook bodies over the IR operator: a zero padding of a tensor of 1 to 4
// dimensions on any axis but a 4-D tensor's batch. The shape step turns PyTorch's flat pad
// list (pairs before/after, last axis first) into one pair per axis of the input as it is
// held (the model's order, or channels last for an "NS" input), the output's shape and the
// amounts the commands read; a constant input is padded at compile time in that held
// order; otherwise the lowering's pad plan (lowering/ops/pad.hpp) writes a fill and the
// copies. Plain C++; bind_ops_views.cpp registers the class and reads its attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/copy.hpp"
#include "lowering/ops/pad.hpp"
#include "lowering/transpose.hpp"

namespace npu::torch_ops::pad {

using ir::Shape;
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// What the shape step settles: the pairs in held order, the output's shape, the leading
// amounts and batch items the commands read, and the trailing amounts (in the shape).
struct PadShape {
    Pairs pairs;
    Shape out;
    lower::ops::PadRecord record;
    int64_t pad_h1 = 0, pad_w1 = 0, pad_c1 = 0;
};

// A pad list with a negative amount (a crop) is refused naming the operator `name`: the
// commands only add elements.
void check_amounts(const std::string& name, const std::vector<int64_t>& torch_pads);

// The shape step of `name` for an input of `in` (as held): `torch_pads` is PyTorch's flat
// list; `held_from_model` for an input held in another order than the model's, entry i
// the model axis held at position i (the inverse of its layout), else none.
PadShape plan(const std::string& name, const Shape& in, const std::vector<int64_t>& torch_pads,
              const std::optional<lower::Axes>& held_from_model);

// The shape step on the operator: input 0's held shape and layout ("NS": its axes mapped
// through its layout); the output's shape, size and layout (the input's).
PadShape gen_shape(ir::Operator& op, const std::string& data_format, const std::vector<int64_t>& torch_pads);


// With input 0 known, the operator is prepared with its padded value; nothing changes while
// an input is unknown.
void prepare_content(ir::Operator& op, const Pairs& pairs);

// The fill and copies; the last copy's request, none when the operator writes nothing.
std::optional<lower::CopyForm> write_op_cmd(ir::Operator& op, const PadShape& s);

}  // namespace npu::torch_ops::pad
