// Transposes: the axis arithmetic of a permutation (which axes it moves, whether the data
// move at all, the forms one Transpose command or a short sequence of them carries out,
// the compile-time reordering of elements) and the Transpose commands of each form, for
// every front end. Plain C++.
//
// Axis lists follow the frameworks' transpose/permute: output axis i is the input axis
// named by entry i.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace npu::lower {

using Axes = std::vector<int64_t>;

// ---- axis arithmetic ----

// `dims` with negative entries counted from the end, when it names each of `rank` axes
// once; none otherwise (a wrong length, an axis out of range or named twice).
std::optional<Axes> normalized_axes(const Axes& dims, size_t rank);

// The inverse of a permutation of 0..n-1: entry i is the position at which `perm` holds i.
Axes inverse_axes(const Axes& perm);

// The shape after permuting `shape` by the permutation `perm`.
Shape permuted_shape(const Shape& shape, const Axes& perm);

// True when permuting `shape` by `perm` leaves the elements in the same memory order: the
// axes longer than 1 keep their relative order.
bool moves_no_data(const Shape& shape, const Axes& perm);

// A transpose per batch: the permutation's moved stretch has one descent, splitting it into
// two blocks that change places. Counts over the output shape: matrices (the axes before the
// stretch), rows (the output's later block), columns (its earlier block) and the trailing
// elements behind the stretch; one Transpose command carries it out when nothing trails.
struct BlockSwap {
    enum Kind {
        None,       // no single descent: not this form
        Swap,       // two blocks of consecutive input axes change places
        Scattered,  // one descent, but a block is no run of consecutive input axes
    } kind = None;
    int64_t batch = 0, row = 0, col = 0, trailing = 1;
    bool one_command() const { return kind == Swap && trailing == 1; }
};
// The identity fails as an internal fault ("[BUG] Transpose error: [0, 1, 2]").
BlockSwap block_swap(const Axes& perm, const Shape& out_shape);

// The exchange of H and W in (H, W, C), or (1, H, W, C): counts batch 1, H, W, C of the input.
struct HwCounts {
    int64_t batch = 0, height = 0, width = 0, channel = 0;
};
std::optional<HwCounts> hw_exchange(const Axes& perm, const Shape& in_shape);

// ---- commands ----

// The chosen form's counts, as an operator keeps them: a transpose per batch (batch, row,
// col), or the H/W exchange (row H, col W, channel C).
struct TransposePlan {
    int64_t batch = 0, row = 0, col = 0, channel = 1;
    bool hw_exchange = false;
};

// Bytes of scratch the plan needs for an output of `out_shape` (16-bit elements): the H/W
// exchange passes a whole copy of the tensor through it.
int64_t transpose_tmp_size(const TransposePlan& p, const Shape& out_shape);

// How the H/W exchange runs: in three commands, the first two through the output (C x HW,
// then C x W x H in the scratch, back to W x H x C), or in two through the scratch (the
// H x WC matrix as W x C x H, then W matrices of C x H).
enum class HwSequence { ThroughOutput, ThroughScratch };

// One Transpose command: device addresses of its source and destination, its counts, and
// (once lowered) the place of its command.
struct TransposeStep {
    int64_t data_addr = 0, out_addr = 0, batch = 0, total_row = 0, total_col = 0;
    int64_t cmd_addr = 0;
};
std::vector<TransposeStep> transpose_steps(const TransposePlan& p, HwSequence hw, int64_t data_addr, int64_t out_addr,
                                           int64_t tmp_addr);

// One transpose of `batch` matrices of rows x cols 16-bit elements.
void transpose(CommandRun& run, int64_t data_addr, int64_t out_addr, int64_t batch, int64_t rows, int64_t cols,
               const Settings& s);

// The steps' commands, chained, each step given its `cmd_addr`; a step of more than 65535
// rows or columns (the command's fields) is refused naming the operator `op_name`, before
// any command is written.
void transposes(CommandRun& run, std::vector<TransposeStep>& steps, const std::string& op_name, const Settings& s);

}  // namespace npu::lower
