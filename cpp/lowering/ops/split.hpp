// Splitting a tensor along one axis into consecutive pieces, planned once for every front
// end: the pieces lie one after another in one buffer, each contiguous in its own shape;
// the compile-time value of every piece, where each piece starts in the buffer, and one
// Copy request per piece from the data into its place. The front end fills a SplitCut.
// Plain C++ over the IR operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/operator.hpp"
#include "ir/value_state.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower::ops {

using ir::Shape;

// Data of shape `data` cut along `axis` into pieces of `sizes` (summing to data[axis]).
struct SplitCut {
    Shape data;
    size_t axis = 0;
    Shape sizes;
};

// Piece `k`'s shape: the data's with the axis its size.
Shape piece_shape(const SplitCut& cut, size_t k);

// The element at which piece `k` starts in the buffer (the element counts of the pieces
// before it).
int64_t piece_offset(const SplitCut& cut, size_t k);

// Every piece's value, flat in row-major order of its shape, in `src`'s element type, cut
// from `src` (row-major, of the data's shape). Data holding fewer values than its shape
// counts is refused, naming `op`.
std::vector<ir::Bulk> split_values(const ir::Operator& op, const ir::Bulk& src, const SplitCut& cut);

// One Copy request per piece of `pieces` into `run`: the piece's rows from `data` into its
// place in `op`'s buffer, cut where a value would not fit its field.
void split_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const SplitCut& cut,
                  const std::vector<size_t>& pieces, const Settings& s);

}  // namespace npu::lower::ops
