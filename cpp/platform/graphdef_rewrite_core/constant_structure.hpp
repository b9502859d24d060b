// The constant subgraphs of frozen recurrent, up-sampling and loop models, computed as
// TensorFlow's CPU kernels compute them, for folding without TensorFlow: the integer
// arithmetic of shapes and sizes (Keras's UpSampling2D repeats by Pack, Mul and ConcatV2 of
// a shape's parts, a while loop's TensorArray unstacks by a Range), Pack and ConcatV2 of
// known values, and a float32 MatMul (a recurrent layer's zero initial state times its
// recurrent kernel). Plain C++.
//
// Integer results are exact: int32 arithmetic wraps as TensorFlow's two's complement kernels
// do, a division by zero or a Range TensorFlow refuses gives none (TensorFlow then words the
// refusal). A MatMul's element is its products summed in double precision and rounded once
// to float32: the same on every machine, where TensorFlow's kernel sums in float32 in an
// order of its blocking (which differs between processors); a zero state gives zeros
// exactly, as TensorFlow's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "constant_arithmetic.hpp"

namespace npu::graphdef_rewrite {

// An integer constant (int32 or int64 by `dtype`), row-major.
struct IntTensor {
    int dtype = 0;
    std::vector<int64_t> shape;
    std::vector<int64_t> values;
};

// Whether `op` is an element-wise integer operation integer_arithmetic computes, and its
// number of data inputs (0 for any other operation).
int integer_arity(const std::string& op);

// `op` over integer operands of one type, broadcast as TensorFlow's binary operations are;
// none for another operation, operands of differing types or shapes that do not broadcast,
// or a division by zero.
std::optional<IntTensor> integer_arithmetic(const std::string& op, const std::vector<const IntTensor*>& inputs);

// The element count of Range(start, limit, delta) as TensorFlow's kernel counts it; none where
// TensorFlow refuses it (a zero delta, a delta leading away from the limit).
std::optional<int64_t> range_size(int64_t start, int64_t limit, int64_t delta);
// Range(start, limit, delta) of one integer type; none where TensorFlow refuses it or it
// exceeds `max_elements`.
std::optional<IntTensor> integer_range(int dtype, int64_t start, int64_t limit, int64_t delta,
                                       int64_t max_elements);

// The shape of Pack (`stacked`: parts of one shape, a new dimension of their number at
// `axis`, in [-rank - 1, rank]) or ConcatV2 (parts of one rank, every dimension but `axis`,
// in [-rank, rank), equal) of parts of `shapes`, with the axis counted from the front;
// none for shapes that do not join or an axis out of range.
std::optional<std::pair<std::vector<int64_t>, int64_t>> joined_shape(
    const std::vector<const std::vector<int64_t>*>& shapes, int64_t axis, bool stacked);

// The elements of `parts` (of `shapes`) joined along `axis` (counted from the front, as
// joined_shape gives it), row-major.
template <class T>
std::vector<T> joined(const std::vector<const std::vector<T>*>& parts,
                      const std::vector<const std::vector<int64_t>*>& shapes, int64_t axis);

// The elements of a value of `shape` (row-major) transposed by `perm`, a permutation of its
// axes (shape_rules' permuted_shape), as TensorFlow's Transpose orders them.
template <class T>
std::vector<T> permuted(const std::vector<T>& values, const std::vector<int64_t>& shape,
                        const std::vector<int64_t>& perm);

// A float32 MatMul of two matrices, either transposed as TensorFlow's attributes say; none
// for operands that are not matrices of matching inner sizes.
std::optional<FloatTensor> matrix_product(const FloatTensor& a, const FloatTensor& b, bool transpose_a,
                                          bool transpose_b);

}  // namespace npu::graphdef_rewrite
