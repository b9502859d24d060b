// The commands of the first generation's convolutions and paddings, written through the
// native writer: the plane copy into a zero-padded buffer, the convolution command over
// channel-first operands, and a convolution as one matrix multiply per filter tap. Plain
// C++; the operators' host edge hands in places, shapes and weight codes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/view_shapes.hpp"

namespace npu::firstgen {

// A tensor's place: its address type and byte offset.
struct Place {
    uint32_t addr_type = 0;
    int64_t offset = 0;
};

// The commands of one operator, back to back from `start`: the first with the caller's
// append flag, every later one appended, each leaving its offset in `tail`.
class CommandCursor {
public:
    CommandCursor(const native::NativeWriter& native, int64_t start, int32_t append, int32_t* tail)
        : native_(native), start_(start), append_(append), tail_(tail) {}
    const native::NativeWriter& native() const { return native_; }
    // Where the next command goes.
    native::CmdContent next() const;
    // Books a command of `bytes` just written.
    void wrote(int32_t bytes);
    int64_t written() const { return written_; }
    int64_t offset() const { return start_ + written_; }

private:
    const native::NativeWriter& native_;
    int64_t start_;
    int32_t append_;
    int32_t* tail_;
    int64_t written_ = 0;
};

// A byte offset or extent as the native records hold it (32 bits), "[BUG] " when it does
// not fit.
int32_t native_int(int64_t v, const char* what);

// One matrix copy per (batch, channel) plane of `view` ([batch, channel, height, width]),
// each plane placed at row `pads[0]`, column `pads[2]` of a plane grown by the pads (top,
// bottom, left, right), batch-major; elements of `element` bytes.
void write_padding_copy(CommandCursor& cmds, Place from, Place to, const Dims& view,
                        const std::array<int64_t, 4>& pads, int64_t element);

// The border of a padded tensor: the planes of `view` ([batch, channel, height, width])
// grown by `pads` (top, bottom, left, right), as byte runs [start, start + length) from
// the tensor's start, in order, adjacent runs joined (a row's right border and the next
// row's left one are one run); elements of `element` bytes. No pads, no runs.
struct ByteRun {
    int64_t start = 0, length = 0;
};
std::vector<ByteRun> border_runs(const Dims& view, const std::array<int64_t, 4>& pads, int64_t element);

// The border's zeros written into the image, so that a reader of the padded tensor at
// `to` reads only bytes the image wrote (the plane copy writes the interior alone):
// - in the common area, among the loaded initial data: nothing else writes those bytes,
//   so they hold for every run and cost no command; one entry per run, or one entry of
//   the whole tensor where that takes fewer words of data;
// - in any other area (the output area a runtime hands over), one broadcast of the zero
//   element at `zero` over the whole tensor, ahead of the copies that then write its
//   interior. `zero` is only read there.
// Nothing is written where the pads are all 0.
void write_border_zeros(CommandCursor& cmds, Place to, Place zero, const Dims& view,
                        const std::array<int64_t, 4>& pads, int64_t element);

// Whether the border of a padded tensor at `to` needs the zero element `write_border_zeros`
// broadcasts (a destination outside the common area with a pad above 0).
bool border_needs_zero_element(Place to, const std::array<int64_t, 4>& pads);

// The convolution command (plain or depthwise) over channel-first operands: the input
// (already padded) and output at their places, the filter [out, in, h, w] travelling
// with the command as `filter_codes`.
// A constant added to a convolution's result: per output channel ([C, 1, 1, 0]) or per
// element; its dims are four entries, missing ones 0.
struct ConvAddend {
    Dims dims;
    std::vector<native::Element> codes;
};

struct ConvCommand {
    bool depthwise = false;
    Place input, output;
    Dims input_dims, filter_dims, strides, output_dims;
    const native::Element* filter_codes = nullptr;
    size_t filter_count = 0;
    const ConvAddend* addend = nullptr;  // the fused form's constant, or none
};
void write_conv_command(CommandCursor& cmds, const ConvCommand& c);

// The pooling command over channel-first operands: `placement` is [rows, columns, top,
// left] of the output plane each channel's result is written into.
struct PoolCommand {
    Place input, output;
    Dims input_dims, window, strides, output_dims;
    uint32_t mode = 0;
    Dims placement;
};
void write_pool_command(CommandCursor& cmds, const PoolCommand& c);

// A convolution as matrix multiplies over channel-last data: for every filter tap one
// multiply of the padded input rows by the tap's [in, out] weights, the first writing the
// output, the others adding to it, each tap's rows chosen by its batch flags.
struct ConvAsMatmuls {
    Place input, output;
    Dims input_nhwc, filter_hwio, output_nhwc;
    int64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    std::array<int64_t, 4> pads{};  // top, bottom, left, right
    const native::Element* weight_codes = nullptr;  // HWIO order
    size_t weight_count = 0;
    int32_t compress = 0;
};
struct MatmulRows {
    int64_t data_rows = 0, out_rows = 0;  // input and output height * width of one batch entry
};
MatmulRows write_conv_as_matmuls(CommandCursor& cmds, const ConvAsMatmuls& c);

// `batch` matrix products out[i] = x[i] . y[i] of [m, k] by [k, n], one command each, the
// pairs' operands back to back from their places (`y_codes`, when given, the constant y of
// every pair travelling with the commands); elements of `element` bytes.
struct MatmulPairs {
    int64_t batch = 1, m = 0, k = 0, n = 0, element = 2;
    Place x, y, output;
    const native::Element* y_codes = nullptr;
    size_t y_count = 0;
    int32_t compress = 1;
};
void write_matmul_pairs(CommandCursor& cmds, const MatmulPairs& p);

}  // namespace npu::firstgen
