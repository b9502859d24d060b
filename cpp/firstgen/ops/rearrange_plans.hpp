// The arithmetic of the first generation's data rearrangement: the form a Transpose takes
// (no move, chunk copies, the MCU's batched two-dimension or general form), the copies of
// a run-time Tile and of a Gather by known indices, and the shapes of Tile and of the
// space-batch operators. Plain C++; every refusal names the node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "view_shapes.hpp"

namespace npu::firstgen {

// One copy of `length` elements from element `source` of the input to element `target` of
// the output.
struct ChunkCopy {
    int64_t source = 0, target = 0, length = 0;
    bool operator==(const ChunkCopy& o) const {
        return source == o.source && target == o.target && length == o.length;
    }
};

// How a Transpose of data `in_shape` by `perm` runs. A permutation that moves only axes of
// extent 1 moves no data (unless the operator is a graph output, which fills its own
// area). One exchange of two blocks of consecutive axes with a trailing chunk runs as
// chunk copies (a chunk under 10 elements only up to 100 copies); with no trailing chunk
// it is the MCU's batched two-dimension transpose [1, batch, rows, columns]; any other
// permutation is the MCU's general form [0, 0, 0, 0]. An output that permutes nothing is
// one copy of the whole tensor.
struct TransposeForm {
    enum Kind { NoMove, Copies, Mcu } kind = Mcu;
    std::vector<ChunkCopy> copies;
    std::array<int64_t, 4> mcu_attrs{0, 0, 0, 0};
};
TransposeForm transpose_form(const Dims& in_shape, const Dims& perm, bool graph_output);

// The output shape of a Transpose (output axis i is input axis perm[i]); a permutation that
// does not name every axis once is refused.
Dims transpose_shape(const Dims& in_shape, const Dims& perm, const std::string& node);

// The axes a Tile repeats (a multiple above 1) on run-time data: at most one; more are
// refused ("Tile only supports one dim tiling").
int64_t tiled_axis(const std::vector<double>& multiples, const std::string& node);

// The shape of `in_shape` tiled by `multiples` (one per axis; negative refused).
Dims tile_shape(const Dims& in_shape, const Dims& multiples, const std::string& node);

// The copies of a Tile along `axis` by `count`: each outer block's inner block written
// `count` times back to back.
std::vector<ChunkCopy> tile_copies(const Dims& in_shape, int64_t axis, int64_t count);

// The copies of a Gather of slices of `params_shape` along its first axis at `indices`
// (fractions dropped): one slice each, back to back in index order. An index outside the
// slices is refused.
std::vector<ChunkCopy> gather_copies(const Dims& params_shape, const std::vector<double>& indices,
                                     const std::string& node);

// The shapes of SpaceToBatchND (padded extents floor-divided by the blocks, the batch
// times their product) and BatchToSpaceND (extents times the blocks less the crops, the
// batch floor-divided); `amounts` holds before and after per block.
Dims space_to_batch_shape(const Dims& in_shape, const Dims& blocks, const Dims& amounts, const std::string& node);
Dims batch_to_space_shape(const Dims& in_shape, const Dims& blocks, const Dims& amounts, const std::string& node);

}  // namespace npu::firstgen
