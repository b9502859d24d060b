/*
 * Rearranges PyTorch convolution weights into the value order their request shapes state, then
 * asks the lowering to lay them out. The rearranging functions check a 4-D shape against the value
 * count and scatter the source, read in order, through an index formula. `lay_out_conv_weight`
 * gathers the shape, order tag and callbacks in one request and makes the lowering call last, so
 * that the call sees the whole request.
 */
#include "conv_weights.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::torch_ops::conv {
namespace {

// Guards `scattered`, which indexes four axes and reads as many values as the shape counts: [8, 3,
// 3, 3] needs exactly 216.
void check_count(size_t count, const Shape& shape, const char* what) {
    if (shape.size() != 4) fail_value(std::string("[BUG] ") + what + " has 4 entries, not " + std::to_string(shape.size()));
    if (static_cast<int64_t>(count) != shape_count(shape))
        fail_value(std::string("[ERROR] ") + what + " " + list_text(shape) + " needs " +
                   std::to_string(shape_count(shape)) + " values, not " + std::to_string(count));
}

// The values of a 4-D tensor of `shape`, read in order, each written where `place(a, b, c, d)`
// of its index puts it.
template <class Place>
std::vector<float> scattered(const float* values, size_t count, const Shape& shape, Place place) {
    // `place` must map the indices one to one onto 0 to count - 1. Its result is not checked here,
    // and a position it never gave would stay 0.
    std::vector<float> out(count);
    size_t from = 0;
    for (int64_t a = 0; a < shape[0]; ++a)
        for (int64_t b = 0; b < shape[1]; ++b)
            for (int64_t c = 0; c < shape[2]; ++c)
                for (int64_t d = 0; d < shape[3]; ++d) out[static_cast<size_t>(place(a, b, c, d))] = values[from++];
    return out;
}

}  // namespace

std::vector<float> as_is(const float* values, size_t count) { return std::vector<float>(values, values + count); }

// The width index moves outside the input channel. For [1, 2, 1, 3] the values 0 1 2 3 4 5 come
// out as 0 3 1 4 2 5: both channels of column 0, then of column 1, then of column 2.
std::vector<float> merged_width_weights(const float* values, size_t count, const Shape& oihw) {
    check_count(count, oihw, "a convolution weight");
    const int64_t ci = oihw[1], kh = oihw[2], kw = oihw[3];
    return scattered(values, count, oihw,
                     [=](int64_t o, int64_t c, int64_t y, int64_t x) { return ((o * kw + x) * ci + c) * kh + y; });
}

// For [2, 2, 1, 2] the values 0 to 7 come out as 1 0 5 4 3 2 7 6: each row of two is reversed, and
// the rows of (i 1, o 0) and (i 0, o 1) trade places.
std::vector<float> flipped_transposed_weights(const float* values, size_t count, const Shape& iohw) {
    check_count(count, iohw, "a transposed convolution weight");
    const int64_t ci = iohw[0], kh = iohw[2], kw = iohw[3];
    return scattered(values, count, iohw, [=](int64_t i, int64_t o, int64_t y, int64_t x) {
        return ((o * ci + i) * kh + (kh - 1 - y)) * kw + (kw - 1 - x);
    });
}

Shape depthwise_weight_shape(const Shape& weight, int64_t in_channel) {
    if (weight.size() != 4) fail_value("[BUG] a depthwise weight has 4 entries");
    // Checked before the division below, which turns [32, 1, 3, 3] over 16 channels into [16, 2,
    // 3, 3].
    if (in_channel < 1) fail_value("[BUG] a depthwise input has channels");
    return {in_channel, floor_div(weight[0], in_channel), weight[2], weight[3]};
}

std::string over_limit_text(const char* lead, const std::string& op_name, const lower::AlignedCount& c) {
    return lead + op_name + ": weights cannot be greater than " + std::to_string(c.limit) + ", h(" +
           std::to_string(c.kh) + "), w(" + std::to_string(c.kw) + "), ci(" +
           std::to_string(c.in) + "->" + std::to_string(c.in_aligned) + "), co(" + std::to_string(c.out) + "->" +
           std::to_string(c.out_aligned) + ")";
}

ConvWeights lay_out_conv_weight(ir::Operator& reader, ir::Operator& weight, ir::Operator* bias, WeightForm form,
                                const Shape& shape, const Arrange& arrange, lower::WeightStore& store,
                                const lower::CompileContext& context) {
    const bool depthwise = form == WeightForm::Depthwise;
    // The transposed form's stream holds the flipped weights: never the same as another form's.
    const char* kind = depthwise ? "DepthwiseConv2d" : form == WeightForm::Transposed ? "Conv2D flipped" : "Conv2D";
    lower::WeightLayout layout{&reader, &weight, bias, kind, {}, !depthwise};
    lower::WeightRequest& request = layout.request;
    request.kind = depthwise ? lower::WeightKind::Depthwise : lower::WeightKind::Conv2d;
    request.shape = shape;
    lower::WeightOrder order;
    lower::weight_order(depthwise ? "CMHW" : "OIHW", order);
    request.order = order;
    ConvWeights out;
    // A weight whose layout writes its codes alone goes right after its readers' layouts,
    // and the request's copy of its values with it: none is kept, and values the reader
    // takes as they stand need no arrangement before the layout either.
    if (!weight.codes_only_layout) {
        const Arrange own = arrange ? arrange : Arrange(as_is);
        // The arranged values stay in `out` while the layout gets a copy. `out` is held by
        // reference, so this callback is valid only while this function runs.
        request.arrange = [&out, own](const float* v, size_t n) { return out.laid_values = own(v, n); };
    } else if (arrange) {
        request.arrange = arrange;
    }
    request.readers.keeps_record = true;
    request.readers.copy_pruning = lower::CopyPruning::AsTheStream;
    request.readers.copy_drawn = true;
    // A depthwise weight is never compressed, whatever the settings say for its name.
    out.compress = !depthwise && context.weights.compresses(true, weight.name_);
    request.compress = out.compress;
    const char* lead = form == WeightForm::Conv1d   ? "[ERROR] Conv1D operator "
                       : form == WeightForm::Conv2d ? "[ERROR] Conv2D operator "
                                                    : "[ERROR] TransposedConv2d operator ";
    const std::string name = reader.name_;
    // Both captures are by value, so the message does not depend on the reader's name staying
    // unchanged.
    request.over_limit = [lead, name](const lower::AlignedCount& c) { return over_limit_text(lead, name, c); };
    out.use = lower::lay_out_weight(layout, store, context);
    return out;
}

}  // namespace npu::torch_ops::conv
