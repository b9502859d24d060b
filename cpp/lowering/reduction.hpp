// Lowering of the reductions ("Sum", "Mean", "Max", "Min"): one pass along one axis, and
// a reduction over several axes as a chain of passes through the operator's scratch.
// 16-bit float data, scales 1.
#pragma once

#include <utility>

#include "lowering.hpp"

namespace npu::lower {

// The input `shape` folded around the reduced `axes` (ascending, distinct, at least one),
// so that each pass reduces one axis: the dimensions before the first run of adjacent
// axes stay, each run becomes its product followed by the product of the kept dimensions
// up to the next run (1 after the last). Returns the folded shape and the positions of
// the runs' products, ascending. Axes out of order, repeated, out of range or none are
// an internal fault.
std::pair<Shape, Shape> merge_shape(const Shape& shape, const Shape& axes);

// One pass: `shape` reduced along `axis`, partial results at `tmp_addr`.
struct ReduceForm {
    std::string reduce_type;
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0, tmp_addr = 0;
    Shape shape;
    int64_t axis = 0;
};

// The scratch bytes of the partial results of one pass (refused where one chain of
// commands cannot reduce the shape along the axis).
int64_t reduce_tmp_size(const Shape& shape, int64_t axis);
// The chain of reduce commands of one pass (the channel unit Settings::op_unit_channel).
void reduce(CommandRun& run, ReduceForm& f, const Settings& s);

// A reduction of the folded `shape` along each of `axes` in turn, each pass reading the
// result of the one before. The scratch, `tmp_offset` bytes into DATA, holds every pass's
// partial results followed by its result, the last pass's result going to `out_addr`.
struct Reduction {
    std::string reduce_type;
    int64_t data_addr = 0, out_addr = 0, tmp_offset = 0;
    Shape shape, axes;
};
int64_t reduction_tmp_size(const Shape& shape, const Shape& axes);
void reduction(CommandRun& run, const Reduction& r, const Settings& s);

}  // namespace npu::lower
