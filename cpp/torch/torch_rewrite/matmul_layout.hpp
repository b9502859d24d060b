// The shapes of a matrix multiply computed as a 1x1 convolution. Plain C++.
#pragma once

#include "weight_cache.hpp"

namespace npu::torch_rewrite {

// X [M, K] or [B, S, K] times W [K, N]: the rows M (B × S) lie along the width of one
// image, [1, K, 1, M], when there are more than one, else along the batch, [M, K, 1, 1].
struct MatmulAsConv {
    Dims data;              // X's shape
    size_t data_rank = 0;   // 2 or 3
    int64_t in_channels = 0, out_channels = 0;  // K, N
    int64_t rows = 0;       // M, or B × S
    bool rows_in_width = false;
    Dims flat_input() const { return {rows, in_channels}; }      // X as [rows, K]
    Dims conv_input() const;                                       // the convolution's input
    Dims conv_output() const;                                      // its output
    Dims kernel() const { return {out_channels, in_channels, 1, 1}; }
    Dims product() const;                                          // the product's shape
};

// Whether the product of data of shape `data` by a [K, N] weight is computed as a 1x1
// convolution: data [M, K] or [B, S, K], whatever its row count. A product of data of
// another rank stays a matrix multiply (a linear layer stays one).
bool has_conv_form(size_t data_rank);
inline bool has_conv_form(const Dims& data) { return has_conv_form(data.size()); }

// The layout of X · W; `data` of rank 2 or 3, `weight` of rank 2 with data's last
// dimension as its first.
MatmulAsConv matmul_as_conv(const Dims& data, const Dims& weight);

}  // namespace npu::torch_rewrite
