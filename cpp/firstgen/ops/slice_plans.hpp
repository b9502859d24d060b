// The arithmetic of the first generation's slicing, joining and splitting operators:
// the slice description StridedSlice and Slice derive from their inputs and masks, the
// test that makes a slice a view of its data, the copy bands of a join, and the shapes
// of Split, Pack and Unpack. Plain C++; every refusal names the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "view_shapes.hpp"

namespace npu::firstgen {

// Fails with "[ERROR] <node> <what>".
[[noreturn]] void refuse(const std::string& node, const std::string& what);

// A slice of data seen in `data_shape`: per position the first index, the exclusive end
// (-1: before the first element), the stride and the output extent with no position
// dropped; `shape` is the output shape without the shrunk positions.
struct SliceWindow {
    Dims begin, end, step, data_shape, no_shrink_shape, shape;
};

// The five bit masks of a StridedSlice, bit i for entry i of begin, end and strides.
struct SliceMasks {
    int64_t begin = 0, end = 0, ellipsis = 0, new_axis = 0, shrink = 0;
};

// The StridedSlice rule: begin, end and strides padded to the data's rank, clamped to
// each axis without regard to the stride's sign, the masks applied (an ellipsis takes
// only its own position, a new axis does not shift the entries), the extents rounded up,
// a shrunk position one element wide. Refused: more entries than axes, a stride of 0, a
// mask bit beyond the positions, a shrunk position with a negative stride, an empty
// output extent.
SliceWindow strided_slice_window(const Dims& data_shape, const Dims& begin, const Dims& end, const Dims& strides,
                             const SliceMasks& masks, const std::string& node);

// Refuses a StridedSlice whose window `window` (the rule above, over data of `data_shape`)
// selects another tensor than TensorFlow's rules select (ir/strided_slice.hpp): another
// shape, or, with `compare_elements`, other elements of the data or another order of them.
// The one line names the node and both shapes. A request TensorFlow itself refuses is
// refused with TensorFlow's text.
void check_tensorflow_selection(const SliceWindow& window, const Dims& data_shape, const Dims& begin, const Dims& end,
                                const Dims& strides, const SliceMasks& masks, bool compare_elements,
                                const std::string& node);

// The window of the StridedSlice rule, compared as above. Where the rule refuses a slice of
// which TensorFlow's rules select elements, the refusal is the comparison's line, with the
// rule's reason and TensorFlow's shape, since the slice is one TensorFlow computes.
SliceWindow compared_strided_slice_window(const Dims& data_shape, const Dims& begin, const Dims& end,
                                          const Dims& strides, const SliceMasks& masks, bool compare_elements,
                                          const std::string& node);

// The Slice rule: begin (negative counts from the end once) and size (-1: the rest of the
// axis), one per axis, stride 1. A box that reaches outside the data is refused.
SliceWindow slice_window(const Dims& data_shape, const Dims& begin, const Dims& size, const std::string& node);

// Where a slice's elements lie as one block of its data, in elements from the data's
// first: single indices in the leading positions, consecutive indices in one position,
// every later position whole and forward. None when they do not form one block.
std::optional<int64_t> contiguous_offset(const SliceWindow& window);

// The shape of a join of `inputs` along `axis` (negative: from the end of the first
// input's rank), and whether it is the last-axis form (the last axis, extent 1 in the
// first input, every input of the first's shape).
struct JoinShape {
    int64_t axis = 0;
    Dims shape;
    bool last_axis = false;
};
JoinShape concat_shape(const std::vector<Dims>& inputs, int64_t axis, const std::string& node);

// One input of a join as a matrix copy into the output seen as `height` x `width` (split
// at the axis): `rows` x `cols` at column `col_offset`; an input that holds nothing has a
// band of no rows or no columns, which no copy writes.
struct CopyBand {
    int64_t rows = 0, cols = 0, col_offset = 0;
};
struct JoinBands {
    int64_t height = 1, width = 1;
    std::vector<CopyBand> bands;
};
JoinBands concat_bands(const std::vector<Dims>& inputs, const Dims& out_shape, int64_t axis);

// A Split of `data` along `axis` in `num_split` equal parts: the shape [num_split, part
// ...] and whether the parts lie back to back in the data (nothing in front of the axis
// but extents of 1). A count that does not divide the axis is refused, as TensorFlow does.
struct SplitShape {
    int64_t axis = 0;
    Dims shape;
    bool alias = false;
};
SplitShape split_shape(const Dims& data, int64_t axis, int64_t num_split, const std::string& node);

// The most inputs a Pack stacks.
constexpr int64_t MAX_INPUT_OPS_NUM = 8;

// The shape of `count` inputs of `shape` stacked at `dim` (negative: from the end of the
// output). A scalar stacks only at 0 ("[BUG] Pack scalar dim error"); a `dim` outside the
// output's rank is refused.
Dims pack_shape(const Dims& shape, int64_t count, int64_t dim, const std::string& node);

// An Unpack of `input` along `dim` into `num`: the shape [num, input without the axis]
// and whether it is a view of its input (the entries of that shape in front of `dim`
// count one element).
struct UnpackShape {
    Dims shape;
    bool alias = false;
};
UnpackShape unpack_shape(const Dims& input, int64_t dim, int64_t num, const std::string& node);

// Whether version text `a` comes before `b`, comparing their runs of digits as numbers
// and their runs of letters as text, in turn ("1.15.0" before "2.0", "0.12" before "1.0").
bool version_below(const std::string& a, const std::string& b);

}  // namespace npu::firstgen
