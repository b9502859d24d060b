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

}  // namespace npu::firstgen
