// The PyTorch convolutions' hook bodies: requests, windows and commands.
#include "conv_hooks.hpp"

#include "common/errors.hpp"
#include "conv_commands.hpp"
#include "conv_weights.hpp"
#include "lowering/request_record.hpp"
#include "op_support.hpp"

namespace npu::torch_ops::conv_hooks {
namespace {

// Reorders [n, h, w, c] to [n, c, h, w] for the depthwise request record; the commands themselves
// keep the channels-last shape.
Shape nchw(const Shape& s) { return {s.at(0), s.at(3), s.at(1), s.at(2)}; }

// The data and output as the plain command reads them: [n, h, w, c] (Conv1d: height 1),
// the data's columns merged by the kernel width when the width folds into the channels.
Shape plain_data(bool one_d, bool merged, const Shape& data, int64_t kw) {
    // A Conv1d input [n, l, c] becomes [n, 1, l, c], putting its length on the width axis.
    // plain_weight and plain_window place the kernel and the window on that same axis, so the
    // three must change together.
    const Shape nhwc = one_d ? Shape{data.at(0), 1, data.at(1), data.at(2)} : data;
    return merged ? lower::ops::merged_data_shape(nhwc, kw) : nhwc;
}
// For a Conv1d the batch comes from the data, while length and channels come from the operator's
// own shape.
Shape plain_out(bool one_d, const Shape& own, const Shape& data) {
    if (!one_d) return own;
    return {data.at(0), 1, own.at(1), own.at(2)};
}

// What a conv2d command read, under the request's keys.
void record_conv(ir::RequestRecord& a, const commands::ConvCommand& c, ir::Operator& reader,
                 lower::WeightStore& weights) {
    lower::records::record_compression(a, reader.weights_compression_);
    a.set("data_addr", c.operands.data_addr);
    a.set("weight_addr", c.operands.weight_addr);
    a.set("out_addr", c.operands.out_addr);
    a.set("cmd_addr", c.cmd_addr);
    a.set("dilation_height", c.window.dilation_height);
    a.set("dilation_width", c.window.dilation_width);
    a.set("padding_top", c.window.pad_top);
    a.set("padding_bottom", c.window.pad_bottom);
    a.set("padding_left", c.window.pad_left);
    a.set("padding_right", c.window.pad_right);
    // The stream length belongs to the pair of reader and weight input, so `reader` must be the
    // operator whose stream address the command used.
    a.set("weight_len", weights.stream_count(reader, input_at(reader, 1)));
    a.set("stride_height", c.window.stride_height);
    a.set("stride_width", c.window.stride_width);
}

lower::ConvWindow depthwise_window(bool one_d, const Geometry& g) {
    lower::ConvWindow window;
    // The single 1-D entry describes the width axis; the height stride and padding keep the
    // window's defaults, matching the height of 1 that depthwise_nhwc inserts.
    if (one_d) {
        window.stride_width = g.stride.at(0);
        window.pad_left = window.pad_right = g.padding.at(0);
    } else {
        window.stride_height = g.stride.at(0);
        window.stride_width = g.stride.at(1);
        window.pad_top = window.pad_bottom = g.padding.at(0);
        window.pad_left = window.pad_right = g.padding.at(1);
    }
    return window;
}

}  // namespace

// Gives the command's weight order: OIHW [64, 32, 3, 5] becomes [3, 5, 32, 64].
Shape hwio(const Shape& oihw) { return {oihw.at(2), oihw.at(3), oihw.at(1), oihw.at(0)}; }

// A Conv1d weight [co, ci, k] becomes [co, ci, 1, k], so index 3 is the kernel width in both
// forms.
Shape plain_weight(bool one_d, const Shape& w) { return one_d ? Shape{w.at(0), w.at(1), 1, w.at(2)} : w; }

// Lifts the weight to four axes before merging, because the merge works on an OIHW shape.
Shape plain_request(bool one_d, bool merged, const Shape& w) {
    const Shape plain = plain_weight(one_d, w);
    return merged ? lower::ops::merged_filter_shape("OIHW", plain) : plain;
}

// Uses the same shape helpers as plain_write, so the recorded shapes agree with those given to the
// command. The kernel width passed to plain_data comes from the unmerged weight, since the merge
// needs the original width.
void plain_record_shapes(ir::RequestRecord& a, bool one_d, bool merged, const Shape& data, const Shape& w,
                         const Shape& own) {
    a.set("weight_format", "OIHW");
    a.set("data_shape", plain_data(one_d, merged, data, plain_weight(one_d, w)[3]));
    a.set("weight_shape", plain_request(one_d, merged, w));
    a.set("out_shape", plain_out(one_d, own, data));
}

// `merged` must be the same flag used for the data and weight shapes; otherwise the window would
// describe a different layout from the operands. The merge comes last, on a window whose width
// fields are already filled for both forms.
lower::ConvWindow plain_window(bool one_d, bool merged, const Geometry& g) {
    lower::ConvWindow window;
    if (one_d) {
        window.dilation_width = g.dilation.at(0);
        window.pad_left = window.pad_right = g.padding.at(0);
        window.stride_width = g.stride.at(0);
    } else {
        window.dilation_height = g.dilation.at(0);
        window.dilation_width = g.dilation.at(1);
        window.pad_top = window.pad_bottom = g.padding.at(0);
        window.pad_left = window.pad_right = g.padding.at(1);
        window.stride_height = g.stride.at(0);
        window.stride_width = g.stride.at(1);
    }
    return merged ? lower::ops::merged_window(window) : window;
}

// Inputs are fixed by position: 0 is the data, 1 the weight. The stream address is looked up
// first, then shapes and window are derived and the command written; the record gains addresses
// and window fields only when a command came back.
void plain_write(ir::Operator& op, bool one_d, bool merged, bool use_bias, const Geometry& g,
                 lower::WeightStore& weights, ir::RequestRecord& a) {
    // a convolution computed while compiling writes no command and asked for no stream
    if (lower::writes_nothing(op)) return;
    ir::Operator& data = input_at(op, 0);
    const int64_t weight_addr = lower::stream_address(weights, op, input_at(op, 1));
    const Shape in = dims_of(data), w = dims_of(input_at(op, 1));
    auto c = commands::conv2d(op, data, weight_addr, plain_data(one_d, merged, in, plain_weight(one_d, w)[3]),
                              hwio(plain_request(one_d, merged, w)), plain_out(one_d, own_dims_of(op), in),
                              plain_window(one_d, merged, g), use_bias);
    if (c) record_conv(a, *c, op, weights);
}

// The explicit rank check protects the unchecked indexing below it; a two-dimensional shape passes
// through unchanged.
Shape depthwise_nhwc(bool one_d, const Shape& s) {
    if (!one_d) return s;
    if (s.size() != 3) fail_value("[BUG] a one-dimensional depthwise shape has 3 entries");
    return {s[0], 1, s[1], s[2]};
}

// Inserts the kernel height of 1 at index 2, between the channel axes and the length, where
// depthwise_nhwc inserts its height at index 1.
Shape depthwise_filter(bool one_d, const Shape& w) {
    if (!one_d) return w;
    if (w.size() != 3) fail_value("[BUG] a one-dimensional depthwise weight has 3 entries");
    return {w[0], w[1], 1, w[2]};
}

// The channel count is read from index 3 after the shape is lifted to four axes, so one expression
// serves both [n, l, c] and [n, h, w, c] data.
Shape depthwise_request(bool one_d, const Shape& data, const Shape& w) {
    return conv::depthwise_weight_shape(depthwise_filter(one_d, w), depthwise_nhwc(one_d, data).at(3));
}

// Data and output are recorded channels first, unlike the plain convolutions' record, and the
// weight shape is the one depthwise_write later reorders for the command.
void depthwise_record_shapes(ir::RequestRecord& a, bool one_d, const Shape& data, const Shape& w, const Shape& own) {
    a.set("compress_enable", false);
    a.set("weight_format", "CMHW");
    a.set("data_shape", nchw(depthwise_nhwc(one_d, data)));
    a.set("weight_shape", depthwise_request(one_d, data, w));
    a.set("out_shape", nchw(depthwise_nhwc(one_d, own)));
}

// Passes the input channels and the weight's first entry, which is the output channels c * m, to
// the lowering's plan. `own_bytes` should be the value later given to depthwise_write, because the
// command sequence runs over the buffers sized here.
lower::ops::DepthwiseBuffers depthwise_buffers(ir::Operator& op, bool one_d, const Shape& data, const Shape& w,
                                               int64_t own_bytes, int64_t input_bytes) {
    return lower::ops::depthwise_buffers(depthwise_nhwc(one_d, data).at(3), w.at(0), own_bytes, input_bytes,
                                         op.io_type() == "separate_out");
}

void depthwise_write(ir::Operator& op, bool one_d, bool use_bias, const Geometry& g, lower::WeightStore& weights,
                     int64_t own_bytes, ir::RequestRecord& a) {
    // a convolution computed while compiling writes no command and asked for no stream
    if (lower::writes_nothing(op)) return;
    ir::Operator& data = input_at(op, 0);
    const Shape data_dims = dims_of(data);
    const int64_t weight_addr = lower::stream_address(weights, op, input_at(op, 1));
    const Shape in = depthwise_nhwc(one_d, data_dims), out = depthwise_nhwc(one_d, own_dims_of(op));
    const Shape request = depthwise_request(one_d, data_dims, dims_of(input_at(op, 1)));
    const lower::ConvWindow window = depthwise_window(one_d, g);
    // Moves the request from [C, M, H, W] to [H, W, C, M]. This is not the order of hwio, which
    // would swap the last two entries: [32, 1, 3, 3] becomes [3, 3, 32, 1] here.
    const Shape hwcm = {request[2], request[3], request[0], request[1]};
    auto ds = commands::depthwise(op, data, weight_addr, in, hwcm, out, window, use_bias, own_bytes);
    if (!ds) return;
    // Data, output and command addresses come from the returned sequence rather than from the
    // operator, as the depthwise engine may read and write intermediate buffers.
    a.set("data_addr", ds->data_addr);
    a.set("weight_addr", weight_addr);
    a.set("out_addr", ds->out_addr);
    a.set("cmd_addr", ds->cmd_addr);
    a.set("stride_height", window.stride_height);
    a.set("stride_width", window.stride_width);
    if (one_d) {
        a.set("dilation_height", 1);
        a.set("dilation_width", g.dilation.at(0));
    }
    a.set("padding_top", window.pad_top);
    a.set("padding_bottom", window.pad_bottom);
    a.set("padding_left", window.pad_left);
    a.set("padding_right", window.pad_right);
    if (one_d) a.set("weight_len", weights.stream_count(op, input_at(op, 1)));
}

// A transposed weight is stored as [c, co, kh, kw]; swapping the first two entries gives the OIHW
// order that hwio expects. For [16, 8, 3, 3] the request is [8, 16, 3, 3] and the command's shape
// [3, 3, 16, 8].
Shape transposed_request(const Shape& w) {
    if (w.size() != 4) fail_value("[BUG] a transposed convolution weight has 4 entries");
    return {w[1], w[0], w[2], w[3]};
}

void transposed_write(ir::Operator& op, bool use_bias, const Geometry& g, lower::WeightStore& weights,
                      ir::RequestRecord& a) {
    // a convolution computed while compiling writes no command and asked for no stream
    if (lower::writes_nothing(op)) return;
    ir::Operator& data = input_at(op, 0);
    const int64_t weight_addr = lower::stream_address(weights, op, input_at(op, 1));
    auto t = commands::transposed(op, data, weight_addr, dims_of(data), hwio(transposed_request(dims_of(input_at(op, 1)))),
                                  own_dims_of(op), g.stride, g.padding, g.dilation, use_bias);
    if (!t) return;
    // The recorded data shape is the expanded one the convolution reads: [1, 4, 4, 16] with
    // strides (2, 2) is recorded as [1, 8, 8, 16]. record_conv likewise stores the derived window,
    // so kernel 3 with node padding 0 is recorded with padding 2.
    a.set("data_shape", t->expansion.conv_data_shape);
    record_conv(a, t->conv, op, weights);
}

}  // namespace npu::torch_ops::conv_hooks
