// Split (with SubSplit, the view of one piece) and Concat: the hook bodies over the IR
// operator. Both are planned by the lowering's split and join plans (lowering/ops/split.hpp,
// join.hpp), the ones TensorFlow's Split and Concat use. A Split holds its pieces one after
// another in one buffer, its shape one shape per piece; each SubSplit is a view of its
// piece in that buffer. Plain C++; bind_ops_split_concat.cpp registers the classes and
// reads and writes their attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "torch/torch_layers/held_layout.hpp"

namespace npu::torch_ops::split_concat {

using ir::Shape;

// A Split's axis (non-negative, of the shape its input is held in, once the shape step
// ran) and its pieces' lengths along it.
struct SplitFields {
    int64_t dim = 0;
    Shape split_sizes;
};

// The axis made non-negative and, for an input held "NS" (`ns_layout` given; 3 or 4
// dimensions, else refused with the message of the held-format check), its held position;
// the pieces' shapes and the buffer's bytes (the input's). Sizes that do not add up to the
// axis, or a negative one, are refused as PyTorch refuses them.
void split_gen_shape(ir::Operator& op, SplitFields& f, const LayoutAxes& ns_layout);
// With the input known: the pieces' float32 values one after another, as the buffer holds them.
void split_prepare_content(ir::Operator& op, const SplitFields& f);
// One Copy per piece, from the input into its place in the buffer.
void split_write_op_cmd(ir::Operator& op, const SplitFields& f);

// A SubSplit's piece: input 0 must be a Split ("[ERROR] NPU Split Operator structure is
// wrong!" otherwise); its shape and bytes are the piece's.
void sub_split_gen_shape(ir::Operator& op, int64_t sub_index);
// With the Split known: the piece's own value.
void sub_split_prepare_content(ir::Operator& op, int64_t sub_index);
// A view (ValueRef) of the Split at the piece's offset. A SubSplit that holds its piece's
// value (its Split is known at compile time) stays as it is: as a view, its value would be
// the Split's, every piece together.
void sub_split_set_ref_info(ir::Operator& op, int64_t sub_index);

// A Concat's axis: non-negative of the shape its inputs are held in, once the shape step ran.
struct ConcatFields {
    int64_t dim = 0;
};

// The input formats and layouts as the checks read them.
struct ConcatInput {
    std::string name, data_format;
    LayoutAxes layout;
};
// The axis made non-negative and, for an operator held "NS" (`ns_layout` the first input's
// layout), its held position; every input must share the operator's data format and the
// first input's layout (refused with the operator's messages); the joined shape and bytes.
// Shapes that do not join are refused as PyTorch refuses them.
void concat_gen_shape(ir::Operator& op, ConcatFields& f, const std::string& data_format,
                      const std::vector<ConcatInput>& inputs, const LayoutAxes& ns_layout);
// With every input known: the joined float32 value.
void concat_prepare_content(ir::Operator& op, const ConcatFields& f);
// One Copy per input into its column range of every output row.
void concat_write_op_cmd(ir::Operator& op, const ConcatFields& f);

}  // namespace npu::torch_ops::split_concat
