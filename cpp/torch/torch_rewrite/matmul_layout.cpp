/*
 * Describes a matrix product as a 1x1 convolution: matmul_as_conv reads the two shapes once, and
 * the shape methods answer from the fields it filled.
 */
#include "matmul_layout.hpp"

#include "common/errors.hpp"

namespace npu::torch_rewrite {

bool has_conv_form(size_t data_rank) { return data_rank == 2 || data_rank == 3; }

MatmulAsConv matmul_as_conv(const Dims& data, const Dims& weight) {
    if (data.size() != 2 && data.size() != 3) fail("The input data dimention of MatMul must be 3 or 2!");
    if (weight.size() != 2) fail("[BUG] a matrix-multiply weight of rank " + std::to_string(weight.size()));
    MatmulAsConv m;
    m.data = data;
    m.data_rank = data.size();
    m.in_channels = weight[0];
    m.out_channels = weight[1];
    // Data [2, 5, 64] by a weight [64, 10] gives 10 rows: the convolution's input is [1, 64, 1,
    // 10], its output [1, 10, 1, 10] and the product [2, 5, 10].
    m.rows = data.size() == 3 ? data[0] * data[1] : data[0];
    m.rows_in_width = m.rows > 1;
    return m;
}

Dims MatmulAsConv::conv_input() const {
    return rows_in_width ? Dims{1, in_channels, 1, rows} : Dims{rows, in_channels, 1, 1};
}

Dims MatmulAsConv::conv_output() const {
    return rows_in_width ? Dims{1, out_channels, 1, rows} : Dims{rows, out_channels, 1, 1};
}

Dims MatmulAsConv::product() const {
    return data_rank == 3 ? Dims{data[0], data[1], out_channels} : Dims{rows, out_channels};
}

}  // namespace npu::torch_rewrite
