// Block-wise MAC-array range simulation: the partial sums that the MAC array forms while it
// computes a matrix multiply, a convolution or a depthwise convolution, replayed on real
// operand values, reduced to the ranges a quantised accumulator must hold. Plain C++ over
// contiguous buffers.
//
// Blocking. The weight of one kernel tap (input channels x output channels) is taken in
// blocks of `row_unit` rows by `col_unit` columns; the last block in each direction is
// clipped, never padded. For every batch row and output position, the accumulator of each
// column block starts from the bias (or zero) and adds, tap after tap in kernel row-major
// order and within a tap row block after row block, the block's partial product. Each
// step yields two value lists: the block's partial product alone (the first one with the
// bias), and, from the second step on, the running sum. The last running sum is the
// complete output. A matrix multiply is the one-tap, one-position case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/depthwise_tiling.hpp"
#include "scale_rules.hpp"

namespace npu::scale_calib {

struct MacUnits {
    int64_t row_unit = 0, col_unit = 0;
};

// Convolution geometry in NHWC terms: strides and dilations along height and width, and
// the zero rows and columns added around the input.
struct ConvGeometry {
    int64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
};

// Operands of one block-accumulated product: input NHWC [batch, in_h, in_w, in_c], weight
// [k_h, k_w, in_c, out_c] (a matrix multiply: in_h = in_w = k_h = k_w = 1), bias of out_c
// values or none.
template <class T>
struct MacOperands {
    const T* input = nullptr;
    int64_t batch = 0, in_h = 1, in_w = 1, in_c = 0;
    const T* weight = nullptr;
    int64_t k_h = 1, k_w = 1, out_c = 0;
    const double* bias = nullptr;
};

// Output extent of a valid convolution over the padded input: 0 when the dilated filter
// does not fit.
int64_t conv_out_extent(int64_t padded, int64_t filter, int64_t stride, int64_t dilation);

// How many value lists one (batch row, column block) gives per output position:
// 2 * steps - 1, steps = taps * row blocks.
int64_t lists_per_block(int64_t taps, int64_t in_c, const MacUnits& u);
int64_t block_count(int64_t size, int64_t unit);

// Where one value list belongs: output position (row-major), batch row, column block and
// the list's number among the 2 * steps - 1 of its block, in accumulation order.
struct ListIndex {
    int64_t position, batch, col_block, list;
};

// The block-wise accumulation; `visit(const ListIndex&, const Range&)` receives the range
// of every value list. Refuses units below 1, operands whose sizes disagree and geometry
// that yields no output, with "[ERROR] " lines naming `name`.
template <class T, class Visit>
void accumulate_blocks(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u, const std::string& name,
                       Visit&& visit);

// The overall range of every partial sum and running sum (one pass, no lists kept).
template <class T>
Range accumulator_range(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u, const std::string& name);

// Per output position, the minima and maxima of its value lists, each position's lists
// laid out batch row, column block, list: positions x (batch * col blocks * lists).
struct PositionRanges {
    int64_t positions = 0, per_position = 0;
    std::vector<double> min, max;
};
template <class T>
PositionRanges accumulator_lists(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u,
                                 const std::string& name);

// The block products of a matrix multiply, input [rows, k] by weight [k, n], as lists
// [row][row block][column block] of values (the bias, when given, in row block 0), for
// `row_blocks` x `col_blocks` blocks clipped at the matrix edges.
using BlockLists = std::vector<std::vector<std::vector<std::vector<double>>>>;
template <class T>
BlockLists matmul_block_products(const T* input, int64_t rows, int64_t k, const T* weight, int64_t n, const double* bias,
                                 const MacUnits& u, int64_t row_blocks, int64_t col_blocks);

// The ranges of one row's column block in accumulation order: block 0, then each later
// block alone and the running sum after it (2 * blocks - 1 pairs), appended to `mins`/`maxs`.
// Blocks of unequal length are refused.
void accumulation_ranges(const std::vector<const std::vector<double>*>& blocks, std::vector<double>& mins,
                         std::vector<double>& maxs);

// ---- depthwise convolution under the MAC-array unit tiling ----

// How the depthwise command cuts one padded spatial dimension into units.
using Tiling = DepthwiseTiling;
constexpr int64_t MAC_NUM = 8;

// The tiling of a dimension of `data_length` padded positions for a filter extent
// `filter_length` (dilated) and `stride`, starting from unit `in_unit`, as the command
// generator cuts it. A unit that holds no whole stride of windows is a ZeroDivisionError
// as the arithmetic gives it; the depthwise simulation checks first and names the operator.
inline Tiling ds_conv2d_params(int64_t in_unit, int64_t data_length, int64_t filter_length, int64_t stride,
                               bool is_width) {
    return depthwise_tiling(in_unit, data_length, filter_length, stride, is_width, MAC_NUM);
}

// Operands of a depthwise convolution: input NHWC, weight [k_h, k_w, in_c, multiplier],
// bias of in_c * multiplier values or none.
template <class T>
struct DepthwiseOperands {
    const T* input = nullptr;
    int64_t batch = 0, in_h = 0, in_w = 0, in_c = 0;
    const T* weight = nullptr;
    int64_t k_h = 0, k_w = 0, multiplier = 0;
    const double* bias = nullptr;
};

// Every unit's output range (height unit by height unit, width units within), the padded
// input tiled with the dilated filter extents; each unit is convolved without further
// padding, with the operator's dilation. A unit that yields no output is left out.
template <class T>
std::vector<Range> depthwise_unit_ranges(const DepthwiseOperands<T>& x, const ConvGeometry& g, const MacUnits& u,
                                         const std::string& name);

// One unit of the depthwise tiling: its place and its output rows and columns (0 when it
// yields nothing), and the outputs it yields ([batch, rows, cols, channel x multiplier]).
struct DepthwiseUnit {
    int64_t height_unit = 0, width_unit = 0, rows = 0, cols = 0;
};
struct DepthwiseUnitOutput {
    DepthwiseUnit unit;
    std::vector<double> values;
};

// Every unit's outputs under the tilings `th` (padded height) and `tw` (padded width).
template <class T>
std::vector<DepthwiseUnitOutput> depthwise_unit_outputs(const DepthwiseOperands<T>& x, const ConvGeometry& g,
                                                        const Tiling& th, const Tiling& tw);

// ---- convolution geometry by TensorFlow's padding rules ----
struct ConvInfo {
    std::array<int64_t, 4> out_shape{};  // batch, out height, out width, out channels
    std::array<int64_t, 4> pads{};       // top, bottom, left, right
};
// `depthwise`: out channels = in_channel * multiplier (weight entries 2 and 3), else entry 3.
// `same`: "SAME" padding, else "VALID".
ConvInfo conv2d_info(const std::vector<int64_t>& data_shape, const std::vector<int64_t>& weight_shape,
                     const std::vector<int64_t>& strides, bool same, const std::vector<int64_t>& dilations,
                     bool depthwise);

}  // namespace npu::scale_calib

#include "block_ranges_impl.hpp"
