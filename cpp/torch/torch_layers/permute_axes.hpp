// Axis permutations of the PyTorch Permute operator, in plain C++, over the transpose
// arithmetic every front end shares (lowering/transpose.hpp): PyTorch's negative axes, the
// two forms the Transpose command can carry out with this front end's refusals, and the axis
// list a layout permute takes from its neighbours.
//
// Axis lists follow PyTorch's `permute`: output axis i is the input axis named by entry i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lowering/transpose.hpp"

namespace npu::torch_ops::permute {

using Axes = lower::Axes;
using Shape = std::vector<int64_t>;

// True when permuting `shape` by `dims` leaves the elements in the same memory order: the
// axes longer than 1 keep their relative order. Negative entries count from the end; an
// axis out of range fails with an index error.
bool transpose_omit(const Shape& shape, const Axes& dims);

// What a classifier found: whether the form applies, and its counts (batch, row, column,
// and the trailing or channel count), empty where the permutation gave none.
struct TransposeForm {
    bool applies = false;
    std::vector<int64_t> counts;
};

// One transpose per batch: the permutation swaps two blocks of consecutive axes and leaves
// the trailing axes in place. Counts (matrices, rows, columns, trailing elements) over the
// output shape; applies only when nothing trails. The identity fails as an internal fault;
// a permutation with one descent whose two runs are not consecutive axes, which no single
// transpose carries out, is refused naming it.
TransposeForm transpose_2dim(const Axes& dims, const Shape& orig_shape, const Shape& permute_shape);

// The exchange of H and W in (H, W, C) or (1, H, W, C), done in two transposes through a
// temporary buffer. Counts: batch, H, W, C of the input.
TransposeForm transpose_hwc_2_whc(const Axes& dims, const Shape& data_op_shape);

// Refuses counts the Transpose command cannot take: a batch of 256 or more in one
// transpose per batch, 256 channels or more in the H/W exchange.
void check_transpose_counts(const std::string& op_name, const lower::TransposePlan& c);

// ---- the axis list of a layout permute, from its producer and consumer ----

// An input of the layout permute's consumer, as the choice reads it.
struct ConsumerInput {
    bool layout_permute = false;  // a Permute of layout type SpecForbidden
    std::string op_type, data_format, name;
};

struct LayoutQuery {
    size_t producer_rank = 0;
    std::string producer_format;
    std::string consumer_layout, consumer_type, consumer_name;
    std::vector<ConsumerInput> consumer_inputs;
};

// Where the axis list comes from.
struct LayoutChoice {
    enum Kind { Fixed, ProducerAxes, SiblingInverse } kind = Fixed;
    Axes axes;           // Fixed: the list
    size_t sibling = 0;  // SiblingInverse: the consumer input whose transpose_dim to invert
};

// The operand shapes of an arithmetic consumer whose inputs are all layout permutes: the
// small operand's and the large operand's shapes as PyTorch reported them before the permutes.
struct OperandShapes {
    Shape small, large;
};

// Chooses the axis list of a layout permute. `operand_shapes` is asked only when every input
// of an arithmetic consumer is a layout permute; the small operand's shape, ones in front to
// the large one's rank, must then be a vector (numeric support's `is_vector`).
LayoutChoice choose_layout_axes(const LayoutQuery& q, const std::function<OperandShapes()>& operand_shapes);

}  // namespace npu::torch_ops::permute
