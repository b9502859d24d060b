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
#include <functional>
#include <string>
#include <vector>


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

// Copies the kernel's weights into `out` in tile order; `out` holds rows x cols x positions
// (plus the gaps). With `codes`, also writes the fp16 pattern of every value (of its float32
// rounding) there, each tile row as soon as it is copied, while it is still in cache.
// Without `out` (null), writes the codes alone, the same codes.
// With `gaps`, the output skips slot.count entries once slot.after weights are written (the
// places of the bias values); every slot of tile_bias_slots ends a tile.
template <class T>
void gather_tiles(const T* src, const KernelView& v, int64_t row_unit, int64_t col_unit, T* out,
                  uint16_t* codes = nullptr, const std::vector<BiasSlot>* gaps = nullptr);
// The depthwise taps: src is [taps][channels], out is [channels][taps + gap]: each channel's
// taps followed by `gap` free entries (its bias).
template <class T>
void gather_channels(const T* src, int64_t taps, int64_t channels, T* out, int64_t gap = 0);

// A weight source of `size` values must hold the shape's count: a negative dimension or
// another count fails as reshaping an array does (ValueError).
void check_source_count(int64_t size, const std::vector<int64_t>& shape);

// How a kind lays its weights out: the tile order of fc, conv2d and deconv, or the
// channel order of ds_conv2d, with the bias slots of the stream.
struct WeightPlan {
    enum class Order { Tiles, Channels } order = Order::Tiles;
    KernelView view;  // tiles
    int64_t row_unit = 0, col_unit = 0;
    int64_t taps = 0, channels = 0;  // channels
    std::vector<int64_t> shape;      // the weight shape the source must hold
    std::vector<BiasSlot> slots;

    int64_t weight_count() const;
    int64_t bias_count() const;
};

// The laid-out values of `src` (weight_count values) and `bias` into `out`
// (weight_count + bias_count values), with the fp16 patterns of the weights in `half_codes`
// when given (the bias places are left for the caller).
template <class T>
void lay_out(const T* src, const WeightPlan& plan, const T* bias, T* out, uint16_t* half_codes);

// The fp16 patterns of the stream lay_out gives, bias places too (each value's float32
// rounding), written straight from the source: the laid-out values are never held. The
// same codes as lay_out's `half_codes` with the bias places encoded alike.
template <class T>
void lay_out_codes(const T* src, const WeightPlan& plan, const T* bias, uint16_t* codes);

// Whether the plan reads its source front to back, one whole row after another (the tiles
// of a conv2d or fc kernel: rows of every position in turn, each row's columns adjacent).
bool reads_in_order(const WeightPlan& plan);

// lay_out_codes of float32 weights that `next_row(n)` hands out a row of n values at a
// time, front to back (each pointer valid until the next call): the source is never whole
// in memory. Only for a plan that reads_in_order.
void lay_out_codes_in_order(const std::function<const float*(int64_t)>& next_row, const WeightPlan& plan,
                            const float* bias, uint16_t* codes);

// The hardware code of a value: the fp16 pattern of its float32 rounding, the value
// truncated toward zero (a scale of 0: integer codes already), or the value over the scale
// rounded half to even and clamped to a signed range of `bits`.
struct CodeRule {
    enum class Kind { Half, Truncate, Quantise } kind = Kind::Half;
    double scale = 0.0;
    int bits = 16;
};

// The rule for a weight or bias scale (none: `has_scale` false) and element format;
// "[BUG] convert_from_float32 data_format <f> not supported" for another format.
CodeRule code_rule(bool has_scale, double scale, const std::string& format);

// Codes of n values under `rule`. For Truncate, values beyond int64 are refused.
template <class T, class Code>
void encode_codes(const T* values, size_t n, const CodeRule& rule, Code* out);

}  // namespace npu::instr::layout
