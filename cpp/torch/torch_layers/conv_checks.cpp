/*
 * Picks the operator class that a convolution node compiles to, refuses nodes outside the NPU's
 * limits, and works out the output shape of each class. The restriction functions test a node's
 * parameters against the limits, and choose_form combines them, using the rank of the weight, its
 * second entry and the group count, into a Form or an error that quotes the matching restriction
 * text. The shape functions take channels-last data with PyTorch's weight layout, check channels
 * and batch, and leave the arithmetic of one dimension to conv_out_size or transposed_out_size.
 * The code keeps no state between calls; a refusal is raised through the fail helpers, with the
 * operator's name in its text.
 */
#include "conv_checks.hpp"

#include <algorithm>

#include "lowering/ops/conv.hpp"

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "lowering/ops/conv.hpp"

namespace npu::torch_ops::conv {
namespace {

using limits::Limit;

const std::string kTwelve(12, ' ');

// Reads one entry after testing the index, so a list that is too short is refused by name. For
// example, asking for entry 1 of a padding of [1] reports that padding has 1 entries.
int64_t entry(const Shape& v, size_t i, const char* what) {
    if (i >= v.size()) fail_index(std::string("list index out of range: ") + what + " has " + std::to_string(v.size()) + " entries");
    return v[i];
}

// Lines joined by a line feed, each after the first behind twelve blanks.
std::string lines(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "\n" + kTwelve) + p;
    return out;
}

// Writes a height and width pair as Python prints a list: 1 and 2 give "[1, 2]".
std::string pair_text(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

// The limit itself still passes, which is why the restriction texts say <=.
bool at_most(int64_t v, Limit id) { return v <= limits::high(id); }

// Tests that the list has exactly n entries and returns nothing. Callers run it first and then
// index the list directly, so moving it below the first use would allow a read past the end.
void unpack(const Shape& s, size_t n, const std::string& op_name, const char* what) {
    if (s.size() != n)
        fail_value("[ERROR] " + op_name + ": the " + what + " has " + std::to_string(s.size()) + " entries, not " +
                   std::to_string(n));
}

// Only builds the text; the caller raises it.
std::string limit_refusal(const char* lead, const std::string& op_name, const std::string& info) {
    return lead + op_name + " is not supported!\n " + info;
}

// The reason is copied into the returned string, so a caller may pass c_str() of a temporary built
// in the same expression.
std::string transposed_refusal(const std::string& op_name, const char* why) {
    return "[ERROR] TransposedConv2d operator " + op_name + " is not supported! " + why;
}

// Accepts only the transposed convolutions the NPU computes, testing in turn groups, padding with
// stride, output padding, padding range and dilation, so a node with two problems reports the
// earlier one. The weight must have four dimensions, as choose_form makes sure before calling. A
// 3x3 kernel with stride 2, padding 1, output padding 1, dilation 1 and one group passes.
Form transposed_form(const std::string& op_name, const NodeParams& p) {
    const Shape& w = p.weight;
    if (p.groups != 1) fail(transposed_refusal(op_name, "groups parameter must be 1."));
    const int64_t kh = w[2], kw = w[3];
    const int64_t ph = entry(p.padding, 0, "padding"), pw = entry(p.padding, 1, "padding");
    const int64_t sh = entry(p.stride, 0, "stride"), sw = entry(p.stride, 1, "stride");
    // One fitting dimension is enough. With kernel (3, 1), stride (2, 1) and padding (1, 0) the
    // height fits, since (3 - 1) / 2 = 1 and its stride is above 1, while the width fails on its
    // stride of 1, and the node still goes on. An even kernel rounds down: 4 needs padding 1.
    const bool height_fits = floor_div(kh - 1, 2) == ph && sh > 1;
    const bool width_fits = floor_div(kw - 1, 2) == pw && sw > 1;
    // The sentence holds whole; the values follow it, the strides among them, since a padding
    // of (weight - 1) / 2 passes in a dimension only where its stride is above 1.
    if (!height_fits && !width_fits)
        fail(transposed_refusal(
            op_name, ("padding parameter must be equal to ((weight - 1) / 2).: its argument padding is " +
                      pair_text(ph, pw) + " and stride " + pair_text(sh, sw) + ", where the NPU computes padding " +
                      pair_text(floor_div(kh - 1, 2), floor_div(kw - 1, 2)) +
                      " with a stride above 1, in one dimension at least")
                         .c_str()));
    const int64_t oh = entry(p.output_padding, 0, "output_padding"), ow = entry(p.output_padding, 1, "output_padding");
    // Both dimensions must match here, unlike the padding test above: stride (2, 1) needs output
    // padding (1, 0).
    if (oh != sh - 1 || ow != sw - 1)
        fail(transposed_refusal(op_name, ("output_padding parameter must be equal to (stride - 1).: its argument "
                                          "output_padding is " + pair_text(oh, ow) + ", where the NPU computes "
                                          "output_padding " + pair_text(sh - 1, sw - 1) + " alone").c_str()));
    // The operator runs a stride-1 convolution over the zero-expanded input with padding
    // kernel - 1 - padding: a padding above kernel - 1 in the dimension the test above let
    // through would be negative, and a dilation would spread the flipped kernel wrongly.
    if (ph < 0 || pw < 0 || ph > kh - 1 || pw > kw - 1)
        fail(transposed_refusal(op_name, "padding parameter must be within [0, weight - 1] in both dimensions."));
    if (entry(p.dilation, 0, "dilation") != 1 || entry(p.dilation, 1, "dilation") != 1)
        fail(transposed_refusal(op_name, "dilation parameter must be 1."));
    return Form::TransposedConv2d;
}

}  // namespace

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// here when a Form is added.
const char* class_name(Form form) {
    switch (form) {
        case Form::Conv2d: return "Conv2d";
        case Form::DepthwiseConv2d: return "DepthwiseConv2d";
        case Form::TransposedConv2d: return "TransposedConv2d";
        case Form::Conv1d: return "Conv1d";
        case Form::DepthwiseConv1d: return "DepthwiseConv1d";
        case Form::None: break;
    }
    return "";
}

// Text only: choose_form quotes it when conv2d_restriction says no. A rule changed in one has to
// be changed in the other, or the message will explain a different test from the one that failed.
std::string conv2d_restriction_info() {
    return lines({"NPU Conv2d restriction infomations:",
                  limits::with_limits("- Conv2d kernel height and kernel weight should <= {conv_side};"),
                  limits::with_limits("- Conv2d stride height and stride width must <= {conv_stride};"),
                  limits::with_limits("- Conv2d dilation height and dilation width must <= {dilation};")});
}
std::string conv1d_restriction_info() {
    return lines({"NPU Conv1d restriction infomations:", limits::with_limits("- Conv1d kernel size should <= {conv_side};"),
                  limits::with_limits("- Conv1d stride size should <= {conv_stride};"),
                  limits::with_limits("- Conv1d dilation size must <= {dilation};")});
}
// Mirrors depthwise_conv2d_restriction, which is stricter than the plain form: no padding, no
// dilation, and a bound on the kernel's area besides the one on its sides.
std::string dw_conv2d_restriction_info() {
    return lines({"NPU Depthwise Conv2d restriction infomations:", "- Depthwise Conv2d does not support padding;",
                  limits::with_limits("- Depthwise Conv2d stride height and stride width must <= {depthwise_stride};"),
                  "- Depthwise Conv2d dilation height and dilation width must == 1;",
                  limits::with_limits("- Depthwise Conv2d kernel height * kernel width should <= {depthwise_taps};"),
                  limits::with_limits("- Depthwise Conv2d kernel height and kernel width should <= {depthwise_side};")});
}
std::string dw_conv1d_restriction_info() {
    return lines({"NPU Depthwise Conv1d restriction infomations:", "- Depthwise Conv1d does not support padding;",
                  limits::with_limits("- Depthwise Conv1d stride size should <= {depthwise_stride};"),
                  "- Depthwise Conv1d dilation size must == 1;",
                  limits::with_limits("- Depthwise Conv1d kernel size should <= {depthwise_side};")});
}

// Padding and groups are not looked at: this form has no padding rule here, and choose_form
// settles the groups before it asks. The weight is laid out as output channels, input channels per
// group, kernel height, kernel width, so entries 2 and 3 are the kernel.
bool conv2d_restriction(const NodeParams& p) {
    return at_most(entry(p.stride, 0, "stride"), Limit::ConvStride) && at_most(entry(p.stride, 1, "stride"), Limit::ConvStride) &&
           at_most(entry(p.dilation, 0, "dilation"), Limit::Dilation) &&
           at_most(entry(p.dilation, 1, "dilation"), Limit::Dilation) && at_most(entry(p.weight, 2, "weight"), Limit::ConvSide) &&
           at_most(entry(p.weight, 3, "weight"), Limit::ConvSide);
}
// The one-dimensional weight has its kernel length in entry 2, and stride and dilation are read
// from their first entry.
bool conv1d_restriction(const NodeParams& p) {
    return at_most(entry(p.stride, 0, "stride"), Limit::ConvStride) && at_most(entry(p.dilation, 0, "dilation"), Limit::Dilation) &&
           at_most(entry(p.weight, 2, "weight"), Limit::ConvSide);
}
// The sides are tested as well as their product because neither implies the other: two sides that
// each fit may still have too large an area, and a long, thin kernel may fit by area alone. The
// direct reads of weight[2] and weight[3] rely on the entry calls before them, since && evaluates
// from left to right.
bool depthwise_conv2d_restriction(const NodeParams& p) {
    return at_most(entry(p.stride, 0, "stride"), Limit::DepthwiseStride) &&
           at_most(entry(p.stride, 1, "stride"), Limit::DepthwiseStride) && entry(p.dilation, 0, "dilation") == 1 &&
           entry(p.dilation, 1, "dilation") == 1 && entry(p.padding, 0, "padding") == 0 &&
           entry(p.padding, 1, "padding") == 0 &&
           at_most(checked_mul(entry(p.weight, 2, "weight"), entry(p.weight, 3, "weight")), Limit::DepthwiseTaps) &&
           at_most(p.weight[2], Limit::DepthwiseSide) && at_most(p.weight[3], Limit::DepthwiseSide);
}
// There is no area test as in the 2-D form: with a single kernel dimension the side limit is the
// only size rule.
bool depthwise_conv1d_restriction(const NodeParams& p) {
    return at_most(entry(p.stride, 0, "stride"), Limit::DepthwiseStride) && entry(p.dilation, 0, "dilation") == 1 &&
           entry(p.padding, 0, "padding") == 0 && at_most(entry(p.weight, 2, "weight"), Limit::DepthwiseSide);
}

// Gives a hint only when padding is the sole obstacle to the depthwise form; otherwise it returns
// nothing. A 2-D node with padding (1, 2) is told to pad by [2, 2, 1, 1], width before height.
std::optional<std::string> explicit_padding_advice(const NodeParams& p) {
    const Shape& w = p.weight;
    // One group is left out because choose_form can fall back to the plain convolution there,
    // which takes padding. The rank is tested before w[1] is read.
    if (p.transposed || (w.size() != 4 && w.size() != 3) || w[1] != 1 || p.groups == 1) return std::nullopt;
    const bool two_d = w.size() == 4;
    // A copy with zero padding is put through the same depthwise test. If it still fails, through
    // its stride or kernel for instance, padding by hand would not make the node compile, so no
    // advice is given.
    NodeParams unpadded = p;
    std::fill(unpadded.padding.begin(), unpadded.padding.end(), 0);
    const bool padded = std::any_of(p.padding.begin(), p.padding.end(), [](int64_t v) { return v != 0; });
    if (!padded || !(two_d ? depthwise_conv2d_restriction(unpadded) : depthwise_conv1d_restriction(unpadded)))
        return std::nullopt;
    // torch.nn.functional.pad lists the last dimension's amounts first
    const int64_t ph = entry(p.padding, 0, "padding"), pw = two_d ? entry(p.padding, 1, "padding") : ph;
    const std::string amounts = two_d ? "[" + std::to_string(pw) + ", " + std::to_string(pw) + ", " +
                                            std::to_string(ph) + ", " + std::to_string(ph) + "]"
                                      : "[" + std::to_string(ph) + ", " + std::to_string(ph) + "]";
    const std::string form = two_d ? "Conv2d" : "Conv1d";
    return "[ERROR] to compile it, pad explicitly and give the convolution padding=0: "
           "x = torch.nn.functional.pad(x, " + amounts + ") before the depthwise nn." + form +
           "(..., groups=" + std::to_string(p.groups) + ", padding=0) computes the same";
}

// Transposed nodes are settled first, then the depthwise form is preferred, then the plain one. A
// weight that is neither 3-D nor 4-D gives Form::None instead of an error, leaving that case to
// the caller.
Form choose_form(const std::string& op_name, const NodeParams& p) {
    const Shape& w = p.weight;
    if (w.size() == 4 && p.transposed) return transposed_form(op_name, p);
    if (w.size() == 3 && p.transposed)
        fail("[ERROR] TransposedConv1d operator " + op_name +
             " is not supported! The NPU has no transposed 1-D convolution.");
    if (w.size() != 4 && w.size() != 3) return Form::None;
    const bool two_d = w.size() == 4;
    // Worked out before the branches, so a stride list with no entries raises an index error here
    // even for a node that would end up as a plain convolution.
    const bool depthwise_fits = two_d ? depthwise_conv2d_restriction(p) : depthwise_conv1d_restriction(p);
    // Shared by the two one-group paths below. It returns the plain form or raises the refusal, so
    // it never yields Form::None.
    auto plain = [&]() {
        const bool fits = two_d ? conv2d_restriction(p) : conv1d_restriction(p);
        if (!fits)
            fail_value(two_d ? limit_refusal("[ERROR] Conv2d operator ", op_name, conv2d_restriction_info())
                             : limit_refusal("[ERROR] Conv1d operator ", op_name, conv1d_restriction_info()));
        return two_d ? Form::Conv2d : Form::Conv1d;
    };
    // An entry of 1 means one input channel per group, which also covers an ordinary convolution
    // over a single channel. Weight [8, 1, 3, 3] with one group and padding 1 fails the depthwise
    // test and becomes Conv2d if it meets those limits; the same weight with 8 groups has no such
    // fallback and is refused.
    if (w[1] == 1) {
        if (depthwise_fits) return two_d ? Form::DepthwiseConv2d : Form::DepthwiseConv1d;
        if (p.groups == 1) return plain();
        fail_value(two_d ? limit_refusal("[ERROR] Depthwise Conv2d operator ", op_name, dw_conv2d_restriction_info())
                         : limit_refusal("[ERROR] Depthwise Conv1d operator ", op_name, dw_conv1d_restriction_info()));
    }
    // From here each group reads a number of input channels other than 1, so more than one group
    // is refused: weight [8, 2, 3, 3] with 4 groups is an example.
    if (p.groups == 1) return plain();
    fail_value(two_d ? "[ERROR] Groups Conv2d " + op_name + " is not supported!"
                     : "[ERROR] Groups Conv1d operator " + op_name + " is not supported!");
}

// The stored limit is the largest batch allowed, so the message adds 1 to word it as "less than".
void check_batch(const char* lead, const std::string& op_name, int64_t batch) {
    limits::check(Limit::Batch, batch,
                  lead + op_name + " with an input batch size of " + std::to_string(batch) + " is unsupported." +
                      " The batch size should be less than " +
                      std::to_string(limits::high(Limit::Batch) + 1) + ".");
}

// Output length of one dimension. With input 8, kernel 3, stride 2, padding 1 and dilation 1, the
// window spans 3, the padded input is 10, and floor(7 / 2) + 1 = 4. Dilation 2 widens the span to
// 5 and gives 3.
int64_t conv_out_size(const std::string& op_name, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                      int64_t dilation) {
    const int64_t span = checked_add(checked_mul(dilation, kernel - 1), 1);
    const int64_t padded = checked_add(in, checked_mul(2, padding));
    // Must come before the division, which needs a stride of at least 1. A window exactly as long
    // as the padded input is accepted and gives one output.
    if (stride < 1 || dilation < 1 || kernel < 1 || padding < 0 || padded < span)
        fail_value("[ERROR] " + op_name + ": a window of " + std::to_string(span) + " (kernel " + std::to_string(kernel) +
                   ", dilation " + std::to_string(dilation) + ") does not fit the padded input of " +
                   std::to_string(padded) + " with stride " + std::to_string(stride));
    return floor_div(padded - span, stride) + 1;
}

// Output length of one transposed dimension: (in - 1) * stride - 2 * padding + dilation * (kernel
// - 1) + output_padding + 1. Input 8 with kernel 3, stride 2, padding 1, dilation 1 and output
// padding 1 gives 14 - 2 + 2 + 2 = 16, twice the input.
int64_t transposed_out_size(const std::string& op_name, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                            int64_t dilation, int64_t output_padding) {
    const int64_t out = checked_add(checked_add(checked_mul(in - 1, stride) - checked_mul(2, padding),
                                                checked_mul(dilation, kernel - 1)),
                                    output_padding + 1);
    // The input needs its own test, because an empty one can still produce a positive result: 0
    // elements with kernel 5, stride 1 and no padding would give 4.
    if (out < 1 || in < 1)
        fail_value("[ERROR] " + op_name + ": the transposed convolution gives an output size of " + std::to_string(out));
    return out;
}

// Data is [batch, height, width, channels]. Data [1, 8, 8, 3] with weight [16, 3, 3, 3], stride 1,
// padding 1 and dilation 1 gives [1, 8, 8, 16].
ConvShape conv2d_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation) {
    // Reading entry 3 also proves that data[0] to data[2] exist, so this test has to stay ahead of
    // the direct reads below.
    if (entry(data, 3, "data shape") != entry(weight, 1, "weight shape"))
        fail("[ERROR] Conv2D " + op_name + " in channel error!");
    check_batch("[ERROR] Conv2D operator ", op_name, data[0]);
    unpack(weight, 4, op_name, "weight shape");
    unpack(stride, 2, op_name, "stride");
    unpack(padding, 2, op_name, "padding");
    unpack(dilation, 2, op_name, "dilation");
    ConvShape s;
    s.out = {data[0], conv_out_size(op_name, data[1], weight[2], stride[0], padding[0], dilation[0]),
             conv_out_size(op_name, data[2], weight[3], stride[1], padding[1], dilation[1]), weight[0]};
    // The width's kernel, stride and input length go in, and its padding goes in twice, since one
    // amount applies to both ends.
    s.merge_width_channel =
        lower::ops::merges_width_channel({weight[3], stride[1], data[2], dilation[0], dilation[1], padding[1], padding[1]});
    return s;
}

ConvShape conv1d_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation) {
    if (entry(data, 2, "data shape") != entry(weight, 1, "weight shape"))
        fail("[ERROR] Conv1d " + op_name + " in channel error");
    check_batch("[ERROR] Conv1d operator ", op_name, data[0]);
    unpack(weight, 3, op_name, "weight shape");
    const int64_t st = entry(stride, 0, "stride"), pd = entry(padding, 0, "padding"), dl = entry(dilation, 0, "dilation");
    ConvShape s;
    s.out = {data[0], conv_out_size(op_name, data[1], weight[2], st, pd, dl), weight[0]};
    // The 1-D length stands in the width's place, and 1 fills the slot where conv2d_shape passes
    // the height dilation.
    s.merge_width_channel = lower::ops::merges_width_channel({weight[2], st, data[1], 1, dl, pd, pd});
    return s;
}

// Serves both ranks, with one_d choosing between them. Data [1, 8, 8, 4] with weight [8, 1, 3, 3],
// 4 groups, stride 1, no padding and dilation 1 gives [1, 6, 6, 8].
Shape depthwise_shape(const std::string& op_name, bool one_d, const std::string& data_format, const Shape& data,
                      const Shape& weight, const Shape& stride, const Shape& padding, const Shape& dilation,
                      int64_t groups) {
    const std::string form = one_d ? "Conv1d" : "Conv2d";
    if (!one_d) unpack(weight, 4, op_name, "weight shape");
    if (data_format != "NS") fail("[ERROR] Depthwise " + form + " operator " + op_name + ": data format must be NHWC");
    check_batch(one_d ? "[ERROR] Depthwise Conv1d operator " : "[ERROR] Depthwise Conv2D operator ", op_name,
                entry(data, 0, "data shape"));
    if (one_d) unpack(weight, 3, op_name, "weight shape");
    const size_t rank = one_d ? 3 : 4;
    unpack(data, rank, op_name, "data shape");
    // Channels are the last dimension of the data, and the weight's first entry is the number of
    // output channels.
    const int64_t c = data[rank - 1], co = weight[0];
    // PyTorch's grouped convolution: the channels split into `groups` groups of one input
    // channel each, every group with the same number of output channels.
    if (groups < 1 || c != groups * weight[1] || co % groups != 0)
        fail_value("[ERROR] Depthwise " + form + " operator " + op_name + ": " + std::to_string(c) +
                   " input channels and " + std::to_string(co) + " output channels do not split into " +
                   std::to_string(groups) + " groups of one input channel");
    // The multiplier is the number of outputs made from each input channel: 8 outputs over 4
    // inputs give 2. The test above has to pass first, so that the quotient stands for whole
    // groups.
    limits::check(Limit::DepthwiseMultiplier, co / c,
                  "[ERROR] Depthwise " + form + " operator " + op_name + ": the channel multiplier " +
                      std::to_string(co / c) + " must be <= " + std::to_string(limits::high(Limit::DepthwiseMultiplier)));
    if (one_d)
        return {data[0],
                conv_out_size(op_name, data[1], weight[2], entry(stride, 0, "stride"), entry(padding, 0, "padding"),
                              entry(dilation, 0, "dilation")),
                co};
    return {data[0],
            conv_out_size(op_name, data[1], weight[2], entry(stride, 0, "stride"), entry(padding, 0, "padding"),
                          entry(dilation, 0, "dilation")),
            conv_out_size(op_name, data[2], weight[3], entry(stride, 1, "stride"), entry(padding, 1, "padding"),
                          entry(dilation, 1, "dilation")),
            co};
}

// The weight's channel entries are swapped compared with conv2d_shape: entry 0 is the input count
// and entry 1 the output count. Data [1, 8, 8, 16] with weight [16, 4, 3, 3], stride 2, padding 1,
// dilation 1 and output padding 1 gives [1, 16, 16, 4].
Shape transposed_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation, const Shape& output_padding) {
    if (entry(data, 3, "data shape") != entry(weight, 0, "weight shape"))
        fail("[ERROR] TransposedConv2d " + op_name + " in channel error");
    check_batch("[ERROR] TransposedConv2d operator ", op_name, data[0]);
    unpack(weight, 4, op_name, "weight shape");
    // The four lists share one label, so the message does not tell which of them has the wrong
    // length. The reads of entries 0 and 1 below depend on this loop.
    for (const Shape* s : {&stride, &padding, &dilation, &output_padding}) unpack(*s, 2, op_name, "geometry entry");
    return {data[0],
            transposed_out_size(op_name, data[1], weight[2], stride[0], padding[0], dilation[0], output_padding[0]),
            transposed_out_size(op_name, data[2], weight[3], stride[1], padding[1], dilation[1], output_padding[1]),
            weight[1]};
}

}  // namespace npu::torch_ops::conv
