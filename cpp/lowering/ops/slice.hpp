// Slicing, planned once for every front end: which dimensions a slice cuts, whether the
// kept elements are one contiguous run of the data (then the slice is a view of it at a
// byte offset), the scratch of the copy chain, the chain itself (one Copy request per cut
// dimension, each intermediate result in its own place of the scratch) and the
// compile-time value. The front end fills a SliceCut from its attributes. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/operator.hpp"
#include "ir/value_state.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower::ops {

using ir::Shape;

// A slice of a data tensor of `data` dimensions: per dimension the first kept index
// (non-negative), the step (1 for every slice the copies write) and the kept count; the
// cut dimensions in increasing order.
struct SliceCut {
    Shape begin, stride, length, axis;
};

// `value` with each negative entry counted once from the end of the matching dimension of
// `shape` (unclamped: an entry below -shape[i] stays negative).
Shape positive_index(const Shape& value, const Shape& shape);

// The dimensions of `data` whose extent the slice `length` changes or whose step is not 1.
Shape cut_dimensions(const Shape& data, const Shape& length, const Shape& stride);

// The byte offset of the kept elements in the data when they are one contiguous run: at
// most one cut dimension, with step 1, and only dimensions of one element before it.
std::optional<int64_t> contiguous_offset(const SliceCut& cut);

// `op` registered as a view (OptiValueRef) of `data` at the contiguous run's offset; false
// (nothing changed) when the kept elements are no contiguous run.
bool view_if_contiguous(ir::Operator& op, ir::Operator& data, const SliceCut& cut);

// Bytes of scratch the copy chain over data of `data` needs: every cut's result but the
// last, one after another.
int64_t slice_scratch_bytes(const Shape& data, const SliceCut& cut);

// The chain of copies of `op`'s slice of `data` (held as `data_shape`) into `run`: cut by
// cut, the first from the data, the last into the operator's own output, the others
// through the scratch. Every step must be 1.
void slice_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const Shape& data_shape, const SliceCut& cut,
                  const Settings& s);

// The compile-time value of the slice of `src` (row-major, of `data`): the elements at
// begin + i * stride of every dimension, in `src`'s element type, flat. An index outside
// the data is refused, naming `op`.
ir::Bulk slice_values(const ir::Operator& op, const ir::Bulk& src, const Shape& data, const SliceCut& cut);

}  // namespace npu::lower::ops
