// Convolutions: Conv2D and DepthwiseConv2dNative, lowered to the conv2d command or the
// depthwise sequence, their weights laid out by the lowering's weight layout.
#include "conv.hpp"

#include <algorithm>

#include "common/quoted_text.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "hook_support.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/ops/conv.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/conv_geometry.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/convolution.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

namespace conv = ir::conv;
using limits::Limit;

// An empty shape counts as batch 0, so in[0] is read only when it exists. The message says "less
// than", so it prints the highest allowed batch plus one.
void check_batch(ir::Operator& op, const char* what) {
    const Shape& in = input_shape(op, 0);
    const int64_t batch = in.empty() ? 0 : in[0];
    limits::check(Limit::Batch, batch,
                  "[ERROR] " + op.name_ + " " + what + " input op0 batch " + std::to_string(batch) +
                      " not supported, batch should less than " +
                      std::to_string(limits::high(Limit::Batch) + 1));
}

// The depthwise engine's window and strides; each message ends in the bound it states.
void check_depthwise_engine(const ir::Operator& op, const ConvolutionFields& f, int64_t fh, int64_t fw,
                            const char* taps, const char* side, const char* stride) {
    // Each text passed in ends just before a number, and the lambda appends the upper limit of the
    // id it is given. Pass the same id here as to the check, or the message states the wrong
    // bound.
    auto message = [&](const char* what, Limit id) { return "[ERROR] " + op.name_ + what + std::to_string(limits::high(id)); };
    // A 3 by 5 filter is checked as 15 taps here and as a longest side of 5 in the next check, so
    // a long thin filter can pass one and fail the other.
    limits::check(Limit::DepthwiseTaps, checked_mul(fh, fw), message(taps, Limit::DepthwiseTaps));
    limits::check(Limit::DepthwiseSide, std::max(fh, fw), message(side, Limit::DepthwiseSide));
    // Strides follow NHWC order, so entries 1 and 2 are height and width; the larger of the two
    // decides.
    limits::check(Limit::DepthwiseStride, std::max(f.strides.at(1), f.strides.at(2)),
                  message(stride, Limit::DepthwiseStride));
}


// The shared checks of both shape steps: the batch, a constant filter and the input count.
void check_inputs(ir::Operator& op, const char* batch_what, const char* filter_message) {
    check_batch(op, batch_what);
    if (!input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + op.name_ + filter_message + ": its filter " + single_quoted(input_of(op, 1).name_) + RUN_TIME);
    require_input_count(op, op.type_, op.input_num_);
}

// Copies the geometry into the operator and the fields. The pads come as top, bottom, left, right.
// Everything that reads the pads or the output shape, such as unpadded, size_output and window_of,
// has to run after this.
void place(ir::Operator& op, ConvolutionFields& f, const conv::Geometry& g) {
    op.shape_ = g.out_shape;
    f.pad_top = g.pads[0];
    f.pad_bottom = g.pads[1];
    f.pad_left = g.pads[2];
    f.pad_right = g.pads[3];
}

// Judges the pads that place stored, not the padding mode, so a SAME convolution whose computed
// pads are all zero counts as unpadded too.
bool unpadded(const ConvolutionFields& f) {
    return f.pad_top == 0 && f.pad_bottom == 0 && f.pad_left == 0 && f.pad_right == 0;
}

// The output's bytes, kept for the depthwise sizing, and the description.
void size_output(ir::Operator& op, ConvolutionFields& f) {
    // Two bytes per fp16 element: an output of [1, 8, 8, 16] has 1024 elements and takes 2048
    // bytes.
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    f.out_bytes = op.size_;
}
void describe(ir::Operator& op, const ConvolutionFields& f) {
    op.extra_info_ = f.data_format + ", strides: " + ints_text(f.strides) + ", " + f.padding;
}

// Reorders a shape for the depthwise request records: [1, 112, 96, 3] becomes [1, 3, 112, 96]. No
// data moves.
Shape nchw(const Shape& s) {
    if (s.size() != 4) fail("[BUG] an NHWC shape has 4 entries");
    return {s[0], s[3], s[1], s[2]};
}

const Shape& filter_shape(ir::Operator& weight_op) {
    const auto& s = weight_op.shape();
    if (!s || s->size() != 4) fail("[BUG] " + weight_op.name_ + " is no 4-D filter");
    return *s;
}

// The refusal of a filter to compress over the compression limit, bias row included.
std::string over_compress_limit(const std::string& name, const lower::AlignedCount& c) {
    // The arrows show the input and output channel counts before and after alignment, because the
    // limit can be passed through the rounding alone.
    return name + " Conv2D weight num cannot be greater than " + std::to_string(c.limit) + ", weight h(" +
           std::to_string(c.kh) + "), w(" + std::to_string(c.kw) + "), ci(" + std::to_string(c.in) + "->" +
           std::to_string(c.in_aligned) + "), co(" + std::to_string(c.out) + "->" + std::to_string(c.out_aligned) +
           ")";
}

// The request's layout order named by `tag`.
void tag_order(lower::WeightRequest& request, const char* tag) {
    // weight_order reports an unknown tag by returning false, so the order reaches the request
    // only after the lookup succeeded.
    lower::WeightOrder order;
    if (!lower::weight_order(tag, order)) fail(std::string("[BUG] no weight layout tag ") + tag);
    request.order = order;
}

// Takes entries 1 and 2 of the NHWC lists as height and width; at() throws on a list that is too
// short. The result is the window before any width merge, which conv2d_lower applies on top.
lower::ConvWindow window_of(const ConvolutionFields& f) {
    lower::ConvWindow w;
    w.dilation_height = f.dilations.at(1);
    w.dilation_width = f.dilations.at(2);
    w.stride_height = f.strides.at(1);
    w.stride_width = f.strides.at(2);
    w.pad_top = f.pad_top;
    w.pad_bottom = f.pad_bottom;
    w.pad_left = f.pad_left;
    w.pad_right = f.pad_right;
    return w;
}

// The addresses, strides and paddings a command read, under the request's keys.
void record_addresses(lower::RequestRecord& r, int64_t data, int64_t weight, int64_t out, int64_t cmd) {
    r.set("data_addr", data);
    r.set("weight_addr", weight);
    r.set("out_addr", out);
    r.set("cmd_addr", cmd);
}
// Leaves the dilations out: the depthwise sequence refuses them, so conv2d_lower records them
// itself.
void record_window(lower::RequestRecord& r, const lower::ConvWindow& w) {
    r.set("stride_height", w.stride_height);
    r.set("stride_width", w.stride_width);
    r.set("padding_top", w.pad_top);
    r.set("padding_bottom", w.pad_bottom);
    r.set("padding_left", w.pad_left);
    r.set("padding_right", w.pad_right);
}

}  // namespace

// Returns false before anything is written to the operator or its fields, so the step can be
// repeated once the missing input shapes are known. On success it settles the choices that the
// later hooks read: the pads, cmd_op, out_bytes and the width merge.
bool conv2d_gen_shape(ir::Operator& op, ConvolutionFields& f) {
    if (f.data_format != "NHWC") fail("[ERROR] " + op.name_ + " data format error");
    if (!every_input_shaped(op)) return false;
    check_inputs(op, "Conv2D", " Conv2D input op1 must be prepared");
    const Shape& filter = input_shape(op, 1);
    place(op, f, conv::geometry(input_shape(op, 0), filter, f.strides, f.padding, f.dilations, "Conv2D", op.name_));
    size_output(op, f);
    // The filter is in HWIO order, so entries 0 and 1 are its height and width, and entry 2,
    // tested next, is its input channel count.
    const int64_t fh = filter[0], fw = filter[1];
    // One input channel without padding runs on the depthwise engine.
    if (filter[2] == 1 && unpadded(f)) {
        // For example, a [3, 3, 1, 8] filter with zero pads takes this branch, while the same
        // filter with one row of padding goes to the ordinary convolution and its side limit.
        check_depthwise_engine(op, f, fh, fw, " when Conv2D input_channel is 1, filter height * width should <= ",
                               " when Conv2D input_channel is 1, filter height and width should <= ",
                               " when Conv2D input_channel is 1, strides must <= ");
        // The weight layout, the scratch size and the lowering of a Conv2D all branch on this
        // string, so it has to be set before any of them runs.
        op.cmd_op = "DepthwiseConv2d";
    } else {
        const std::string message = "[ERROR] " + op.name_ + " filter H: " + std::to_string(fh) + ", W: " +
                                    std::to_string(fw) + " should not be larger than " +
                                    std::to_string(limits::high(Limit::ConvSide));
        limits::check(Limit::ConvSide, std::max(fh, fw), message);
        op.cmd_op = "Conv2D";
    }
    describe(op, f);
    // The filter width folds into the channels when one filter row steps over whole input columns.
    f.merge_width_channel = lower::ops::merges_width_channel(
        {fw, f.strides[2], input_shape(op, 0)[2], f.dilations[1], f.dilations[2], f.pad_left, f.pad_right});
    return true;
}

// Follows the same order as conv2d_gen_shape, but the command is fixed and only VALID padding is
// accepted.
bool ds_conv2d_gen_shape(ir::Operator& op, ConvolutionFields& f) {
    if (f.data_format != "NHWC") fail("[ERROR] " + op.name_ + " DepthwiseConv2dNative data format must be NHWC");
    if (!every_input_shaped(op)) return false;
    check_inputs(op, "Depthwise", " DepthwiseConv2dNative input op1 must be prepared");
    if (f.padding != "VALID") fail("[ERROR] " + op.name_ + " padding mode: " + f.padding + " is not supported");
    const Shape& filter = input_shape(op, 1);
    place(op, f,
          conv::geometry(input_shape(op, 0), filter, f.strides, f.padding, f.dilations, "DepthwiseConv2dNative", op.name_));
    // Tests the pads that the geometry computed, so it can only come after place. The mode check
    // above looks at the attribute alone.
    if (!unpadded(f)) fail("[ERROR] " + op.name_ + " DepthwiseConv2dNative padding is not supported");
    check_depthwise_engine(op, f, filter[0], filter[1], " DepthwiseConv2dNative filter height * width should <= ",
                           " DepthwiseConv2dNative filter height and width should <= ",
                           " DepthwiseConv2dNative strides must <= ");
    size_output(op, f);
    op.cmd_op = "DepthwiseConv2d";
    describe(op, f);
    return true;
}

// Refuses only when the inputs are all known at compile time. The usual case, a constant filter
// over run-time data, passes and nothing is computed here.
void conv_prepare_content(const ir::Operator& op) {
    if (inputs_prepared(op))
        fail("[ERROR] " + op.name_ + " " + op.type_ + ": every input is constant; a convolution of constants is not supported");
}

// Lays out the filter, and the bias if fused, for the command chosen in conv2d_gen_shape, which
// must have run before: cmd_op selects the layout and merge_width_channel selects the shape. The
// request collects what was laid out.
void conv2d_update_weights(ir::Operator& op, const ConvolutionFields& f, bool has_biasadd, lower::WeightStore& weights,
                           lower::RequestRecord& request) {
    ir::Operator& filter = input_of(op, 1);
    // Input 2 is read only when a bias is fused; otherwise the layout gets a null bias.
    ir::Operator* bias = has_biasadd ? &input_of(op, 2) : nullptr;
    const Shape& data = input_shape(op, 0);
    const Shape& w = input_shape(op, 1);
    const auto context = lower::hook_context(op);  // the settings, read once at the hook's entry
    const bool conv2d = op.cmd_op == "Conv2D";
    lower::WeightLayout layout{&op, &filter, bias, op.cmd_op, {}, true};
    layout.request.kind = conv2d ? lower::WeightKind::Conv2d : lower::WeightKind::Depthwise;
    if (conv2d) {
        // Merged, the filter's width folds into its input channels and the data's into its channels.
        const bool merged = f.merge_width_channel;
        // conv2d_lower builds its operand shapes from the same flag with the same helpers. The two
        // places have to agree, or the command would read the weight stream in a shape other than
        // the one it was laid out for.
        layout.request.shape = merged ? lower::ops::merged_filter_shape("HWIO", w) : w;
        request.set("weight_shape", layout.request.shape);
        request.set("data_shape", merged ? lower::ops::merged_data_shape(data, w[1]) : data);
        request.set("weight_format", "HWIO");
        request.set("out_shape", own_shape(op));
        tag_order(layout.request, "HWIO");
        // Compression is decided per filter name and only for the conv2d command; the depthwise
        // branch leaves the request's default.
        layout.request.compress = context->weights.compresses(true, filter.name_);
    } else {
        // The depthwise engine works channel by channel, so the data and output shapes are
        // recorded as NCHW. The filter keeps its four entries, read as HWCM: [3, 3, 1, 8] means
        // one channel with multiplier 8.
        request.set("data_shape", nchw(data));
        request.set("out_shape", nchw(own_shape(op)));
        request.set("weight_shape", w);
        request.set("weight_format", "HWCM");
        layout.request.shape = w;
        tag_order(layout.request, "HWCM");
    }
    const bool compress = layout.request.compress;
    // The limit counts the filter as the model holds it, its width never merged.
    const std::string name = op.name_;
    // The lambda holds its own copy of the name, so it does not depend on the operator staying
    // alive.
    layout.request.over_limit = [name](const lower::AlignedCount& c) { return over_compress_limit(name, c); };
    layout.request.counted = w;
    // The layout has to be complete before this call. Its result tells whether the operator reads
    // a shared stream or its own copy, so compress_enable can be recorded only afterwards.
    const lower::StreamUse use = lower::lay_out_weight(layout, weights, *context);
    // A reader's own copy is never compressed.
    request.set("compress_enable", compress && use != lower::StreamUse::OwnCopy);
}

// The native depthwise form: it always uses the HWCM layout, records compression as off and sets
// no limit callback, so it needs no convolution fields.
void ds_conv2d_update_weights(ir::Operator& op, bool has_biasadd, lower::WeightStore& weights,
                              lower::RequestRecord& request) {
    ir::Operator& filter = input_of(op, 1);
    ir::Operator* bias = has_biasadd ? &input_of(op, 2) : nullptr;
    const Shape& w = input_shape(op, 1);
    request.set("data_shape", nchw(input_shape(op, 0)));
    request.set("weight_shape", w);
    request.set("weight_format", "HWCM");
    request.set("out_shape", nchw(own_shape(op)));
    request.set("compress_enable", false);
    const auto context = lower::hook_context(op);
    // The depthwise command's filter is laid out as its values stand.
    lower::WeightLayout layout{&op, &filter, bias, op.cmd_op, {}, false};
    layout.request.kind = lower::WeightKind::Depthwise;
    layout.request.shape = w;
    tag_order(layout.request, "HWCM");
    lower::lay_out_weight(layout, weights, *context);
}

// Covers a Conv2D that runs on the depthwise engine. A [3, 3, 1, 8] filter is sized as one channel
// with multiplier 8. Only the scratch size is taken from the result; the output size stays as the
// shape step set it.
int64_t ds_tmp_size(ir::Operator& weight_op, ir::Operator& out_op) {
    // One input channel on the depthwise engine: the filter [kh, kw, 1, co] read as [kh, kw, C, M].
    return lower::ops::depthwise_buffers(1, filter_shape(weight_op)[3], out_op.size(), 0, false).tmp_size;
}

void conv2d_acquire_tmp_size(ir::Operator& op) {
    // The conv2d command gets no scratch buffer; only the depthwise sequence does.
    op.tmp_size = op.cmd_op == "Conv2D" ? 0 : ds_tmp_size(input_of(op, 1), op);
}

// Sets both the scratch and the output size. A [3, 3, 16, 1] filter is sized as 16 channels with
// multiplier 1, and the operator's io_type decides whether the output counts as separate.
void ds_conv2d_acquire_tmp_size(ir::Operator& op, const ConvolutionFields& f) {
    const Shape& w = filter_shape(input_of(op, 1));
    const lower::ops::DepthwiseBuffers b = lower::ops::depthwise_buffers(
        w[2], w[3], f.out_bytes, input_of(op, 0).size(), op.io_type() == "separate_out");
    op.tmp_size = b.tmp_size;
    // Replaces the size that size_output set, which is why the call above starts from out_bytes
    // and not from the operator's current size.
    op.size_ = b.size;
}

// Appends the commands of one Conv2D to the run and records what they read. The shape and weight
// steps must have run, since it relies on cmd_op, the pads, the merge flag and the laid-out
// stream.
void conv2d_lower(lower::CommandRun& run, ir::Operator& op, const ConvolutionFields& f, bool has_biasadd,
                  lower::WeightStore& weights, const lower::Settings& settings, lower::RequestRecord& request) {
    ir::Operator& data = input_of(op, 0);
    ir::Operator& filter = input_of(op, 1);
    if (op.cmd_op != "Conv2D") {
        ds_lower(run, data, filter, op, f, has_biasadd, weights, settings, request);
        return;
    }
    lower::Conv2dOperands c;
    c.data_addr = lower::operand_address(op, data);
    c.weight_addr = lower::stream_address(weights, op, filter);
    c.out_addr = lower::output_address(op);
    const Shape& in = shape_of(data);
    const Shape& w = filter_shape(filter);
    if (f.merge_width_channel) {
        c.weight_shape = lower::ops::merged_filter_shape("HWIO", w);
        c.data_shape = lower::ops::merged_data_shape(in, w[1]);
    } else {
        c.weight_shape = w;
        c.data_shape = in;
    }
    c.out_shape = own_shape(op);
    // The last entry of the output shape is the channel count; with zero output channels no bias
    // is used even if one is fused.
    c.use_bias = has_biasadd && c.out_shape.back() > 0;
    // The window is merged under the same flag as the two shapes above; changing one without the
    // other would make the command's stride and width disagree.
    const lower::ConvWindow window = f.merge_width_channel ? lower::ops::merged_window(window_of(f)) : window_of(f);
    // Both checks use the shape the command will see, so a merged filter is judged by its widened
    // input channels. The compression limit, in contrast, counts the unmerged filter.
    lower::check_weight_rows(op.name_, c.weight_shape.at(2), settings);
    lower::check_weight_cols(op.name_, c.weight_shape.at(3), lower::conv_col_unit(settings));
    // Read before the command is appended, because afterwards it would give the address behind the
    // convolution.
    const int64_t at = run.next_cmd_addr();
    lower::conv2d(run, c, window, settings);
    // The request keeps what the command read, as the operator reports it.
    if (!lower::reads_own_copy(op, filter, lower::OperandRole::Kernel)) lower::records::record_compression(request, filter.weights_compression_);
    record_addresses(request, c.data_addr, c.weight_addr, c.out_addr, at);
    request.set("dilation_height", window.dilation_height);
    request.set("dilation_width", window.dilation_width);
    record_window(request, window);
    request.set("weight_len", weights.stream_count(op, filter));
}

// Shared by the native depthwise operator and by a Conv2D of one input channel, so the filter's
// last two entries are taken as channels and multiplier in both cases.
void ds_lower(lower::CommandRun& run, ir::Operator& data_op, ir::Operator& weight_op, ir::Operator& out_op,
              const ConvolutionFields& f, bool has_biasadd, lower::WeightStore& weights,
              const lower::Settings& settings, lower::RequestRecord& request) {
    // Refused before anything is appended to the run.
    if (f.dilations.at(1) != 1 || f.dilations.at(2) != 1)
        fail("[ERROR] " + out_op.name_ + " DepthwiseConv2d dilation is not supported");
    const lower::DepthwiseOperands d =
        lower::ops::depthwise_operands(out_op, data_op, lower::stream_address(weights, out_op, weight_op), shape_of(data_op),
                                       filter_shape(weight_op), shape_of(out_op), has_biasadd, f.out_bytes);
    const lower::ConvWindow window = window_of(f);
    const lower::DepthwiseCommand ds = lower::depthwise(run, d, window, settings);
    // The data and output addresses come from the returned command, not from the operands: with
    // several channels the engine works on transposed data, not directly on the operator's
    // buffers. The weight address is the one passed in.
    record_addresses(request, ds.data_addr, d.weight_addr, ds.out_addr, ds.cmd_addr);
    record_window(request, window);
}

void conv_write_op_cmd(ir::Operator& op, const ConvolutionFields& f, bool depthwise, bool has_biasadd, bool relu,
                       lower::WeightStore& weights, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        // The flag marks the native depthwise operator. A one-channel Conv2D arrives with it false
        // and is sent on to ds_lower by conv2d_lower.
        if (depthwise) ds_lower(run, input_of(op, 0), input_of(op, 1), op, f, has_biasadd, weights, settings, request);
        else conv2d_lower(run, op, f, has_biasadd, weights, settings, request);
        // The fused ReLU: one activation over the result, in place, behind the convolution.
        if (relu) lower::relu_in_place(run, lower::role_address(op.io_type(), op.data_addr), own_shape(op));
    });
}

// Counts elements, not bytes: a [3, 3, 3, 16] filter has 432, and a fused bias of 16 makes 448.
int64_t conv_weights_num(ir::Operator& op, bool has_biasadd) {
    int64_t n = input_of(op, 1).element_count();
    if (has_biasadd) n = checked_add(n, input_of(op, 2).element_count());
    return n;
}

// Counts from the filter as the model holds it, so a width merge does not change the result.
int64_t conv_flops(ir::Operator& op, const ConvolutionFields& f, bool depthwise, bool has_biasadd) {
    return lower::conv_flops(input_shape(op, 1), own_shape(op), f.data_format, depthwise, has_biasadd);
}

}  // namespace npu::ops
