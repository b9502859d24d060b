// Compile-time values rearranged, joined and converted over their typed buffers, with
// numpy's rules: a rearrangement keeps its input's element type and buffer kind; a join
// gives the type numpy promotes its inputs' types to. Every result is a new row-major
// buffer in the dims numpy gives it, except a rearrangement that moves no element, which
// shares its input. Refusals carry numpy's own texts, as ValueError. Plain C++.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/value_state.hpp"

namespace npu::ir {

// The element type numpy gives a result that holds numbers of both types
// (numpy.promote_types).
ElementType promoted(ElementType a, ElementType b);

// Every element of `value` as a number of `type`, in a buffer of that type's own kind (bool,
// uint8 and uint16 in bytes and words, int8, int16 and int32 in 32-bit words, int64,
// float16 and float32 in floats, float64 in doubles); the same dims. Each element is
// converted as a C cast does, so a wider type holds it exactly.
Bulk converted(const Bulk& value, ElementType type);

// The elements of `value` read into a new buffer of `out` dims, row-major: element
// [i0, i1, ...] from flat index start + i0 * strides[0] + i1 * strides[1] + ... (a stride
// may be 0 or negative). Every index read must lie inside the value.
Bulk strided(const Bulk& value, const Bulk::Dims& out, const std::vector<int64_t>& strides, int64_t start);

// numpy.transpose(value, perm): axis i of the result is axis perm[i] of the value (a
// negative axis counts from the end). Where the axes longer than 1 keep their order, the
// elements do too, and the result shares the value's buffer.
Bulk transposed(const Bulk& value, const std::vector<int64_t>& perm);

// numpy.tile(value, reps): the value repeated reps[i] times along each axis, reps and dims
// aligned at their last entries (the shorter padded with leading 1s).
Bulk tiled(const Bulk& value, const std::vector<int64_t>& reps);

// numpy.flip(value, axes): the value with each of `axes` (negative: from the end) read
// backwards; an axis named twice is refused.
Bulk reversed(const Bulk& value, const std::vector<int64_t>& axes);

// numpy.take(value, rows, axis=0) for `rows` seen in `rows_dims`: the value's slices along
// its first axis at each of `rows` in turn, in dims rows_dims + the value's dims after the
// first. A row outside [0, first dim) is refused with numpy's IndexError text; a negative
// row too (as a gather refuses it), not counted from the end.
Bulk taken(const Bulk& value, const std::vector<int64_t>& rows, const Bulk::Dims& rows_dims);

// numpy.concatenate(parts, axis): the parts, in their dims, joined along `axis` (negative:
// from the end), in their promoted element type.
Bulk concatenated(const std::vector<Bulk>& parts, int64_t axis);

}  // namespace npu::ir
