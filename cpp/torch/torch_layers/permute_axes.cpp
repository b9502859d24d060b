#include "permute_axes.hpp"

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "numeric/numeric_support/shapes.hpp"

namespace npu::torch_ops::permute {
namespace {

// An axis number with a negative one counted from the end of `rank` axes.
int64_t from_end(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

Axes counted_from_end(const Axes& dims, size_t rank) {
    Axes out(dims);
    for (int64_t& d : out) d = from_end(d, rank);
    return out;
}

Axes channel_last_axes(size_t rank) { return rank == 4 ? Axes{0, 2, 3, 1} : Axes{0, 2, 1}; }

}  // namespace

bool transpose_omit(const Shape& shape, const Axes& dims) {
    const Axes perm = counted_from_end(dims, shape.size());
    for (int64_t d : perm)
        if (d < 0 || d >= static_cast<int64_t>(shape.size()))
            fail_index("axis " + std::to_string(d) + " is out of range for the shape " + list_text(shape));
    return lower::moves_no_data(shape, perm);
}

TransposeForm transpose_2dim(const Axes& dims, const Shape& orig_shape, const Shape& permute_shape) {
    const Axes perm = counted_from_end(dims, orig_shape.size());
    const lower::BlockSwap b = lower::block_swap(perm, permute_shape);
    if (b.kind == lower::BlockSwap::None) return {};
    if (b.kind == lower::BlockSwap::Scattered)
        fail("[ERROR] Transpose of the axes " + list_text(perm) +
             " is not supported: one transpose only swaps two blocks of consecutive axes");
    return {b.one_command(), {b.batch, b.row, b.col, b.trailing}};
}

TransposeForm transpose_hwc_2_whc(const Axes& dims, const Shape& s) {
    const auto hw = lower::hw_exchange(counted_from_end(dims, dims.size()), s);
    if (!hw) return {};
    return {true, {hw->batch, hw->height, hw->width, hw->channel}};
}

void check_transpose_counts(const std::string& op_name, const lower::TransposePlan& c) {
    using limits::Limit;
    if (!c.hw_exchange)
        limits::check(Limit::Batch, c.batch,
                      "[ERROR] Transpose operator " + op_name + " with an input batch size of " +
                          std::to_string(c.batch) + " is unsupported. The batch size should be less than " +
                          std::to_string(limits::high(Limit::Batch) + 1));
    else
        limits::check(Limit::TransposeChannels, c.channel,
                      "[ERROR] Transpose input channel " + std::to_string(c.channel) +
                          " not supported, channel should less than " +
                          std::to_string(limits::high(Limit::TransposeChannels) + 1));
}

LayoutChoice choose_layout_axes(const LayoutQuery& q, const std::function<OperandShapes()>& operand_shapes) {
    const std::string& f = q.producer_format;
    if (q.consumer_layout == "LayoutRelate") {
        if (f != "SAME")
            fail("[ERROR] When the output layout type of the layout permute operator is LayoutRelate,"
                 " the input data format of the layout permute operator must be SAME!");
        if (q.producer_rank != 3 && q.producer_rank != 4)
            fail("[ERROR] When the output layout type of the layout permute operator is LayoutRelate,"
                 " the input dimensions of the layout permute operator must be 3 or 4!");
        return {LayoutChoice::Fixed, channel_last_axes(q.producer_rank)};
    }
    if (q.consumer_layout == "Forbidden" || q.consumer_layout == "SpecForbidden") {
        if (f != "NS")
            fail("[ERROR] When the output layout type of layout permute operator is Forbidden,"
                 " the input data format of layout permute operator must be NS!");
        return {LayoutChoice::ProducerAxes, {}, 0};
    }
    if (q.consumer_inputs.size() < 2)
        fail("[ERROR] The dim attribute of layout permute operator inference failed!"
             " When the output layout type of layout permute operator is Independent,"
             " the number of input operators must be at least 2");
    const std::string& type = q.consumer_type;
    const bool arithmetic = type == "Add" || type == "Sub" || type == "Mul" || type == "Div";
    if (!arithmetic && type != "Concat")
        fail("[ERROR] NPU " + type + " operator inference the dim attribute of the layout permute failed!");
    if (f == "NS") return {LayoutChoice::ProducerAxes, {}, 0};
    if (f != "SAME") fail_value("[ERROR] Layout type: " + f + " is wrong!");

    // The first input that is no layout permute decides: its data come back into model order.
    for (size_t i = 0; i < q.consumer_inputs.size(); ++i) {
        const ConsumerInput& s = q.consumer_inputs[i];
        if (s.layout_permute) continue;
        if (s.data_format != "NS") fail("[ERROR] The data format of " + s.op_type + " operator " + s.name + " wrong!");
        return {LayoutChoice::SiblingInverse, {}, i};
    }
    if (!arithmetic) fail("[ERROR] All the inputs of " + q.consumer_name + " operator is layout permute!");
    const OperandShapes shapes = operand_shapes();
    Shape small = shapes.small;
    if (small.size() < shapes.large.size()) small.insert(small.begin(), shapes.large.size() - small.size(), 1);
    if (!shapes::is_vector(small)) fail("[ERROR] Operator " + type + " (name " + q.consumer_name + ") unsupport!");
    if (small.size() != 3 && small.size() != 4)
        fail("[ERROR] The small input shape dimension of " + type + " operator (name " + q.consumer_name +
             ") must be 3 or 4!");
    return {LayoutChoice::Fixed, channel_last_axes(small.size())};
}

}  // namespace npu::torch_ops::permute
