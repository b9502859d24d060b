// The operand shapes of the first generation's matrix products (MatMul, BatchMatMul): the
// checks of the shape step and the extents the compile-time product and the commands
// read. Plain C++; every refusal names the node.
#pragma once

#include <cstdint>
#include <string>

#include "view_shapes.hpp"

namespace npu::firstgen {

// `pairs` products of [m, k] by [k, n]; `batch` the leading dimensions (empty for
// matrices), `shape` the output: `batch`, then m and n.
struct MatmulDims {
    Dims batch;
    int64_t pairs = 1, m = 0, k = 0, n = 0;
    Dims shape;
};

// MatMul: two matrices whose inner extents agree.
MatmulDims matmul_dims(const std::string& node, const Dims& x, const Dims& y);

// BatchMatMul: equal leading dimensions, never broadcast, and agreeing inner extents.
MatmulDims batch_matmul_dims(const std::string& node, const Dims& x, const Dims& y);

}  // namespace npu::firstgen
