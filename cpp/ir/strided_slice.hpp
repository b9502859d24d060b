// TensorFlow's StridedSlice of a compile-time value over its typed buffer: the sparse
// slice request (begin, end and strides with their five bit masks) made dense over the
// value's axes as TensorFlow's kernel makes it (an ellipsis implied at the end when none
// is given, a new axis of length 1, a shrunk axis dropped), begin and end clamped for the
// stride's sign, a masked bound the whole axis in the stride's direction. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/value_state.hpp"

namespace npu::ir {

// The five masks of a StridedSlice, bit i for entry i of begin, end and strides.
struct StridedSliceMasks {
    int64_t begin = 0, end = 0, ellipsis = 0, new_axis = 0, shrink = 0;
};

// Where a StridedSlice reads its value: per axis of the value, the first index read and the
// step (its count in `extent`), and the dims of the result.
struct StridedSliceWindow {
    std::vector<int64_t> first, step, extent;
    Bulk::Dims dims;
};

// The window of the slice of a value of `dims`. Refused with TensorFlow's texts, as
// ValueError: entries of unequal counts, a stride of 0, more indexed entries than axes, a
// shrunk entry with a stride below 1 or an index outside its axis.
StridedSliceWindow strided_slice_window(const Bulk::Dims& dims, const std::vector<int64_t>& begin,
                                        const std::vector<int64_t>& end, const std::vector<int64_t>& strides,
                                        const StridedSliceMasks& masks);

// The reason of a refusal of strided_slice_window (TensorFlow's text `what`) in the
// compiler's own words, for a value of `dims` sliced by `strides`: a shrunk entry's index
// outside its axis, or its stride below 1; any other text as it stands.
std::string strided_slice_reason(const std::string& what, const Bulk::Dims& dims, const std::vector<int64_t>& strides);

// tf.strided_slice(value, begin, end, strides, masks...): a new buffer of the value's
// element type in the window's dims.
Bulk strided_sliced(const Bulk& value, const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                    const std::vector<int64_t>& strides, const StridedSliceMasks& masks);

}  // namespace npu::ir
