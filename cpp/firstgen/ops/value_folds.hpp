// The compile-time folds of the first generation's operators, over the values' typed
// buffers (ir/value_folds.hpp), each result flat and in the buffer kind the operators'
// values keep (kept_form): the rearranging, joining and splitting operators, and the
// element-wise arithmetic, comparisons, logic and activations, computed as numpy computes
// them over the values as lists of numbers (booleans, 64-bit integers or doubles). Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/strided_slice.hpp"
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
// tf.strided_slice of the value seen in `shape` (ir/strided_slice.hpp), in the slice's dims
// (not flat: the operator checks them against its shape).
ir::Bulk strided_slice_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& begin, const FoldDims& end,
                            const FoldDims& strides, const ir::StridedSliceMasks& masks);
// tf.cast of the value to the TensorFlow data type `dtype` (its DataType code), each
// element converted as TensorFlow's kernel converts it (a C cast: a float truncated
// toward zero into an integer, a number into a boolean by whether it is nonzero); none for
// a type the IR holds no buffer of (strings, complex and quantized types, bfloat16, the
// unsigned 32- and 64-bit integers).
std::optional<ir::Bulk> cast_fold(const ir::Bulk& value, int64_t dtype);
// tf.setdiff1d of the numbers of `x` and `y`, each truncated to int32 as numpy's astype
// does (NaN, the infinities and numbers beyond int32 become its lowest, integers wrap):
// the numbers of x that y lacks, in x's order, as float64 numbers.
ir::Bulk list_diff_fold(const ir::Bulk& x, const ir::Bulk& y);

// The element-wise operations of two values, each as numpy computes it.
enum class BinaryFold {
    Add, Sub, Mul,                           // in the operands' common kind
    Div, FloorDiv, FloorMod,                 // true quotient in doubles; floor of it; a - floor(a / b) * b
    Maximum, Minimum,                        // in the common kind; a NaN on either side wins
    Less, LessEqual, GreaterEqual, Equal,    // booleans
    LogicalAnd, LogicalOr, LogicalXor,       // booleans of the operands' truth
    Pow,                                     // numpy.power: integers stay integers
};

// `a` (seen in `a_shape`) op `b` (seen in `b_shape`), broadcast as numpy broadcasts (aligned
// at the last dimension, a dimension of 1 repeats), flat in row-major order. The common
// kind of two operands is the higher of boolean, integer and floating; a division by zero
// gives an infinity or NaN, as numpy's does. Refused with numpy's texts: a value that does
// not fill its shape, shapes that do not broadcast, booleans subtracted, an integer raised
// to a negative integer.
ir::Bulk binary_fold(BinaryFold op, const ir::Bulk& a, const FoldDims& a_shape, const ir::Bulk& b,
                     const FoldDims& b_shape);

// The element-wise operations of one value.
enum class UnaryFold {
    Sigmoid, Tanh,                     // doubles: 1 / (1 + exp(-x)), tanh(x)
    Relu, Relu6, Abs, Square, Neg,     // in the value's kind (booleans as integers)
    Reciprocal, Sqrt, Log, Rsqrt,      // in binary32, each result widened to a double
    LogicalNot,                        // booleans: x is zero
};

// op of every element of `value`, in the value's dims.
ir::Bulk unary_fold(UnaryFold op, const ir::Bulk& value);

// The reductions over axes, as numpy's sum, mean, prod, max and min compute them.
enum class ReduceFold { Sum, Mean, Prod, Max, Min };

// op of the value seen in `shape` over `axes` (each named once, 0 .. rank - 1), the
// reduced dimensions dropped, flat: sum and prod in the value's kind (booleans counted as
// integers), mean in doubles, max and min in the value's kind (a NaN wins); float32 numbers
// stay float32. The maximum or minimum of no elements is refused with numpy's text.
ir::Bulk reduce_fold(ReduceFold op, const ir::Bulk& value, const FoldDims& shape, const FoldDims& axes);

}  // namespace npu::firstgen
