// Lowering of the matrix multiply on the fc command: [M, K] data times [K, N] weights into
// [M, N], 16-bit data, weights and output ("int16", what a MAC-array request without
// formats is given), scales 1. A frozen weight is read from its laid-out stream; a run-time
// weight larger than one MAC-array tile is first copied tile by tile into the operator's
// scratch, in the order the command reads it.
#pragma once

#include "lowering.hpp"

namespace npu::lower {

// The request of one matrix multiply, under the names of the command generator's requests;
// the lowering fills in `cmd_addr`, the place of its first command.
struct MatMulForm {
    bool frozen_weight = true;
    int64_t cmd_addr = 0, data_addr = 0, weight_addr = 0, out_addr = 0;
    int64_t tmp_addr = 0;    // the tile-ordered copy of a run-time weight
    int64_t weight_len = 0;  // values in a frozen weight's stream
    Shape data_shape, weight_shape, out_shape;
    bool use_bias = false;  // the frozen stream carries a bias row
};

// The scratch bytes the tile-ordered copy of a run-time weight of `weight_shape` takes
// (0 for a weight of one tile).
int64_t matmul_tmp_size(const Shape& weight_shape, const Settings& s);

// The weight copies a run-time weight needs, then the fc command. A run-time weight with a
// bias is refused: its values are computed at run time, with no bias row among them.
void matmul(CommandRun& run, MatMulForm& f, const Settings& s);

}  // namespace npu::lower
