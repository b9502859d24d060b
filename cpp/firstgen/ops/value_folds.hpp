// The compile-time folds of the first generation's rearranging, joining and splitting
// operators, over the values' typed buffers (ir/value_folds.hpp), each result flat and in
// the buffer kind the operators' values keep (kept_form). Plain C++.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/value_folds.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

using FoldDims = std::vector<int64_t>;

// `value` seen in `shape`, one negative entry inferred from the others as numpy infers it;
// a shape of another element count is refused with numpy's reshape text ("cannot reshape
// array of size 6 into shape (4,)").
ir::Bulk in_shape(const ir::Bulk& value, const FoldDims& shape);

// numpy.transpose of the value seen in `shape`. A permutation that moves nothing gives the
// input's own buffer where the host reads it in place, as numpy's view of it would.
ir::Bulk transpose_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& perm);
// numpy.tile of the value seen in `shape`.
ir::Bulk tile_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& reps);
// numpy.concatenate of the values, each seen in its shape, along `axis`.
ir::Bulk concat_fold(const std::vector<ir::Bulk>& values, const std::vector<FoldDims>& shapes, int64_t axis);

// tf.reverse of the value seen in `shape` along `axes`.
ir::Bulk reverse_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& axes);
// tf.gather of the slices of `params` (seen in `shape`) along its first axis at `indices`
// (seen in `indices_shape`).
ir::Bulk gather_fold(const ir::Bulk& params, const FoldDims& shape, const FoldDims& indices,
                     const FoldDims& indices_shape);
// The parts tf.split of the value seen in `shape` gives along `axis` into `parts` equal
// parts, each flat, one after another.
ir::Bulk split_fold(const ir::Bulk& value, const FoldDims& shape, int64_t axis, int64_t parts);
// The same of tf.unstack along `axis` into `num` parts (the extent of that axis).
ir::Bulk unpack_fold(const ir::Bulk& value, const FoldDims& shape, int64_t axis, int64_t num);
// tf.stack of the values, each seen in its shape (all one shape), along `axis` (negative:
// from the end of the result), of the values taken as float64 numbers.
ir::Bulk pack_fold(const std::vector<ir::Bulk>& values, const std::vector<FoldDims>& shapes, int64_t axis);
// Part `port` of a value seen in `shape`, whose first axis counts its parts: value[port].
ir::Bulk part_fold(const ir::Bulk& value, const FoldDims& shape, int64_t port);

// The value seen in `shape`, each axis i cut as the host's slice(begin[i], end[i], step[i])
// cuts it (an end of -1 reaches past the first element, so a backward cut can take it).
// A cut that keeps every element in place is the input's buffer where the host reads it
// in place, as numpy's view of it would be.
ir::Bulk slice_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& begin, const FoldDims& end,
                    const FoldDims& step);
// tf.setdiff1d of the numbers of `x` and `y`, each truncated to int32 as numpy's astype
// does (NaN, the infinities and numbers beyond int32 become its lowest, integers wrap):
// the numbers of x that y lacks, in x's order, as float64 numbers.
ir::Bulk list_diff_fold(const ir::Bulk& x, const ir::Bulk& y);

}  // namespace npu::firstgen
