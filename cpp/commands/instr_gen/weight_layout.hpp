// Weight layouts of the MAC-array commands: the order in which a command streams its
// weights and bias, and the hardware code of every value.
//
// The fc, conv2d and deconv streams cut each kernel position's weight matrix (input
// channels as rows, outputs as columns) into tiles of row_unit x col_unit, position by
// position, row block by row block, column block by column block, each tile row by
// row; each column block's bias follows that block's first tile. The ds_conv2d stream
// holds, output channel after output channel, the channel's taps and then its bias.
#pragma once

#include <cstdint>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::instr::layout {

// A kernel of position_base.size() matrices of rows x cols; element (r, c) of matrix p
// lies at position_base[p] + r * row_stride + c * col_stride of the source buffer.
struct KernelView {
    std::vector<int64_t> position_base;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
};

KernelView conv_view(int64_t height, int64_t width, int64_t rows, int64_t cols);    // [h][w][rows][cols]
KernelView deconv_view(int64_t height, int64_t width, int64_t co, int64_t ci);      // [h][w][co][ci], rotated
KernelView matrix_view(int64_t rows, int64_t cols);                                  // [rows][cols]

// Bias entries [begin, begin + count) go into the stream after `after` weight values.
struct BiasSlot {
    int64_t after;
    int64_t begin;
    int64_t count;
};

// Where a stream's bias values go, given the bias length (0: no bias).
std::vector<BiasSlot> tile_bias_slots(const KernelView& v, int64_t row_unit, int64_t col_unit, int64_t bias_len);
std::vector<BiasSlot> channel_bias_slots(int64_t channels, int64_t taps, int64_t bias_len);

// Copies the kernel's weights into `out` in tile order; `out` holds rows x cols x positions.
// With `codes`, also writes the fp16 pattern of every value (of its float32 rounding) there,
// each tile row as soon as it is copied, while it is still in cache.
template <class T>
void gather_tiles(const T* src, const KernelView& v, int64_t row_unit, int64_t col_unit, T* out,
                  uint16_t* codes = nullptr);
// The depthwise taps: src is [taps][channels], out is [channels][taps].
template <class T>
void gather_channels(const T* src, int64_t taps, int64_t channels, T* out);

// ---- Host edge ------------------------------------------------------------------

// The laid-out stream as the host gets it: [values, hardware codes, None]. `weights` is
// the weight values in stream order; the bias values come from `bias` by `slots`, coded
// with `bias_scale` and `bias_code_format`.
py::list stream_result(const py::array_t<double>& weights, const std::vector<BiasSlot>& slots, py::handle bias,
                       py::handle weight_scale, py::handle weight_format, py::handle bias_scale,
                       py::handle bias_code_format);

// The hardware codes of values: a scale of 0 truncates toward zero, a non-zero scale
// quantises through the host's convert_from_float32, no scale gives fp16 patterns.
py::list codes_of(const py::array_t<double>& values, py::handle scale, py::handle format);

// Reads weight_value into a contiguous buffer of `count` values (an error names the shape).
py::array_t<double> weight_buffer(py::handle weight_value, const std::vector<int64_t>& shape);

}  // namespace npu::instr::layout
