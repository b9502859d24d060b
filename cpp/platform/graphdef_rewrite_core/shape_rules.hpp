// The result shapes of TensorFlow's element-moving operations, as its shape functions give
// them: shared by the static shapes and the constant folding. None where TensorFlow would
// refuse the operands (it then words the refusal). Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace npu::graphdef_rewrite {

// The shape of a Transpose of a value of `shape` by `perm`; none where `perm` is no
// permutation of its axes (TensorFlow refuses it: an entry out of [0, rank) or twice).
std::optional<std::vector<int64_t>> permuted_shape(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm);

// Reshape of a tensor of `in` to `target` (one -1 taken from the element count).
std::optional<std::vector<int64_t>> reshape_result(const std::vector<int64_t>& in, const std::vector<int64_t>& target);

// Squeeze of `in`: the dimensions `dims` names (each of size 1; negative from the end), or
// every dimension of size 1 when `dims` is empty.
std::optional<std::vector<int64_t>> squeeze_result(const std::vector<int64_t>& in, const std::vector<int64_t>& dims);

// ExpandDims of `in` at `dim` (in [-rank - 1, rank]).
std::optional<std::vector<int64_t>> expand_dims_result(const std::vector<int64_t>& in, int64_t dim);

}  // namespace npu::graphdef_rewrite
