// The merged dilated convolution: its members by name, and the take-over of a
// SpaceToBatchND, convolution, BatchToSpaceND chain by one convolution that carries the
// dilation, its padding mode derived from the shapes. In the 1-D form the data expansion,
// the filter expansion and the squeeze around the convolution stay. A channels-first
// depthwise convolution in the chain is dilated in place instead: it keeps its channels.
#include <algorithm>

#include "common/shape_math.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/view_shapes.hpp"
#include "merge_patterns.hpp"
#include "ops_join.hpp"

namespace npu::firstgen {
namespace {

// The first link of `links` to `from` leads to `to` instead.
void relink_first(std::vector<ir::OpRef>& links, const Operator& from, Operator& to) {
    auto at = std::find_if(links.begin(), links.end(), [&](const ir::OpRef& l) { return l.get() == &from; });
    if (at != links.end()) *at = ir::OpRef(&to);
}

// The members under `merge_name` + each of `suffixes`, or none when one is missing.
std::vector<Operator*> members(const std::string& merge_name, const std::vector<std::string>& suffixes,
                               const std::vector<Operator*>& ops) {
    std::vector<Operator*> out;
    for (const std::string& suffix : suffixes) {
        Operator* op = join::get_op_by_name(ops, merge_name + suffix);
        if (!op) return {};
        out.push_back(op);
    }
    return out;
}

// TensorFlow 2 names the convolution of the idiom after its scope itself ("conv/" holds
// "conv/SpaceToBatchND", and the convolution is "conv"), and the 1-D form's expansions and
// squeeze directly under it.
const std::vector<std::string> SCOPED_CONV1D_NAMES = {"ExpandDims/dim", "ExpandDims", "ExpandDims_1/dim",
                                                      "ExpandDims_1", "Squeeze"};

std::string scope_of(const std::string& merge_name) { return merge_name.substr(0, merge_name.size() - 1); }

}  // namespace

namespace join {

std::string dilated_begin(const std::string& name) {
    if (name.find("/SpaceToBatchND/block_shape") == std::string::npos) return "";
    const std::optional<std::string> scope = match_start(BEGIN_OP_PATTERN_STR, name, 1, false);
    return scope ? *scope + "/" : "";
}

std::pair<std::vector<Operator*>, std::vector<Operator*>> dilated_material(const std::string& merge_name,
                                                                           const std::vector<Operator*>& ops) {
    std::vector<Operator*> material = members(merge_name, DILATED_CONV2D_MERGED_NAMES, ops);
    if (material.empty()) return {};
    std::vector<Operator*> conv1d = members(merge_name, CONV1D_MERGED_NAMES, ops);
    Operator* conv = get_op_by_name(ops, merge_name + (conv1d.empty() ? CONV2D_OP_MERGED_NAME : CONV2D_OP_CONV1D_MERGED_NAME));
    if (!conv) {
        // TensorFlow 2's names; the load folds an expansion of a constant filter into a
        // constant and strips its "/dim", which the idiom then lacks
        conv1d.clear();
        for (const std::string& suffix : SCOPED_CONV1D_NAMES) {
            Operator* op = get_op_by_name(ops, merge_name + suffix);
            const bool dim = suffix.size() > 4 && suffix.compare(suffix.size() - 4, 4, "/dim") == 0;
            if (op) conv1d.push_back(op);
            else if (!dim) {
                conv1d.clear();
                break;
            }
        }
        conv = get_op_by_name(ops, scope_of(merge_name));
    }
    Operator* s2b = get_op_by_name(ops, merge_name + SPACE_TO_BATCH_ND_OP_MERGED_NAME);
    Operator* b2s = get_op_by_name(ops, merge_name + BATCH_TO_SPACE_ND_OP_MERGED_NAME);
    if (!s2b || !b2s || !conv) return {};
    material.insert(material.end(), {s2b, b2s, conv});
    return {material, conv1d};
}

}  // namespace join

void OpsDilatedConv2D::set_class_fields() {
    input_num_ = 2;
    device_ = "npu";
    type_ = "DilatedConv2D";
    type_id_ = known_type_id("DilatedConv2D");
    is_resident_ = false;
}

void OpsDilatedConv2D::init(const std::vector<Operator*>& material_ops, const std::vector<Operator*>& conv1d_merged_ops) {
    if (material_ops.size() < 3) fail("[BUG] " + name_ + " DilatedConv2D takes the place of a dilated convolution's members");
    Operator& block_shape_op = *material_ops.front();
    Operator& space_to_batch_nd_op = *material_ops[material_ops.size() - 3];
    Operator& batch_to_space_nd_op = *material_ops[material_ops.size() - 2];
    Operator& conv2d_op = *material_ops.back();
    require(*this, !space_to_batch_nd_op.input_links().empty() && conv2d_op.input_links().size() >= 2,
            "DilatedConv2D members are not linked as a dilated convolution");
    Operator& input_data_op = *space_to_batch_nd_op.inputs().front();
    // the convolution's attributes, as its constructor read them
    auto* conv = dyn_cast<OpsConv2DBase>(&conv2d_op);
    require(*this, conv != nullptr, "DilatedConv2D: " + conv2d_op.name_ + " is no convolution");
    padding_ = conv->padding_;
    strides_ = conv->strides_;
    data_format_ = conv->data_format_;
    attrs_error_ = conv->attrs_error_;
    for (const char* key : {"padding", "strides", "data_format"}) {
        const ExtraValue v = conv->own_extra_attr(key);
        if (!std::holds_alternative<std::monostate>(v)) extra_attr_.set(key, v);
    }
    require_attrs();
    const std::optional<ir::Shape>& block = shown_shape(block_shape_op);
    const bool known = content_prepared_of(block_shape_op) && block;
    const std::vector<int64_t> values =
        known ? integer_value(*this, block_shape_op, "block_shape") : std::vector<int64_t>{};
    const Dims& data = known_shape(*this, input_data_op);
    const Dims& result = known_shape(*this, batch_to_space_nd_op);
    const bool nchw = *data_format_ == "NCHW";
    auto same_at = [&](size_t d, size_t s) {
        require(*this, d < data.size() && d < result.size() && s < strides_->size(),
                "DilatedConv2D: the data " + dims_text(data) + " and the result " + dims_text(result) +
                    " have no dimension " + std::to_string(d));
        return data[d] == result[d] * (*strides_)[s];
    };
    Operator *group_in0 = this, *group_in1 = this, *group_out = this, *weight_output_op = &conv2d_op;
    if (!conv1d_merged_ops.empty()) {
        // TensorFlow 2 blocks the one spatial axis of the 1-D data ([d]); the 2-D form [1, d]
        if (!known || (values.size() != 2 && values.size() != 1)) fail("block_shape must be prepared and length should be 2");
        dilation_h_ = 1;
        dilation_w_ = values.back();
        // the width of the 1-D data (N, W, C or N, C, W) against the width stride
        const size_t d = data.size() == 3 ? (nchw ? 2 : 1) : (nchw ? 3 : 2);
        padding_ = same_at(d, nchw ? 3 : 2) ? "SAME" : "VALID";
        group_in0 = conv2d_op.inputs().at(0);
        group_in1 = conv2d_op.inputs().at(1);
        require(*this, !conv2d_op.output_links().empty(), "DilatedConv2D: " + conv2d_op.name_ + " feeds no squeeze");
        group_out = conv2d_op.outputs().front();
        weight_output_op = group_in1;
        input_links() = conv2d_op.input_links();
        output_links() = conv2d_op.output_links();
        group_in0->input_links().at(0) = ir::OpRef(&input_data_op);
        group_out->output_links() = batch_to_space_nd_op.output_links();
        group_in0->output_links().at(0) = ir::OpRef(this);
        group_in1->output_links().at(0) = ir::OpRef(this);
        group_out->input_links().at(0) = ir::OpRef(this);
        replace_ref_target_op(input_data_op, space_to_batch_nd_op);
        replace_ref_target_op(*this, conv2d_op);
    } else {
        if (!known || !((nchw && values.size() == 3) || (*data_format_ == "NHWC" && values.size() == 2)))
            fail("block_shape must be prepared and length should be 3");
        dilation_h_ = nchw ? values[1] : values[0];
        dilation_w_ = nchw ? values[2] : values[1];
        const size_t h = nchw ? 2 : 1, w = nchw ? 3 : 2;
        padding_ = same_at(h, h) && same_at(w, w) ? "SAME" : "VALID";
        input_links() = {ir::OpRef(&input_data_op), conv2d_op.input_links().at(1)};
        output_links() = batch_to_space_nd_op.output_links();
    }
    relink_first(input_data_op.output_links(), space_to_batch_nd_op, *group_in0);
    // the filter's producer: the convolution's filter input, in the 1-D form the filter
    // expansion's input (none when the load folded the expansion into a constant)
    Operator* filter = conv1d_merged_ops.empty() ? conv2d_op.inputs().at(1)
                                                 : (group_in1->inputs().empty() ? nullptr : group_in1->inputs().front());
    if (filter) relink_first(filter->output_links(), *weight_output_op, *group_in1);
    for (Operator* reader : batch_to_space_nd_op.outputs())
        relink_first(reader->input_links(), batch_to_space_nd_op, *group_out);
    exe_info_ = conv2d_op.exe_info_;
    place_in_order(&conv2d_op, Position::After);
    if (!conv1d_merged_ops.empty()) {
        group_in0->gen_shape();
        group_in1->gen_shape();
        gen_shape();
        group_out->gen_shape();
    } else {
        gen_shape();
    }
}

void dilate_depthwise_in_place(OpsDepthwiseConv2dNative& conv, const std::vector<Operator*>& material_ops) {
    if (material_ops.size() < 3) fail("[BUG] " + conv.name_ + " takes the place of a dilated convolution's members");
    Operator& block_shape_op = *material_ops.front();
    Operator& space_to_batch_nd_op = *material_ops[material_ops.size() - 3];
    Operator& batch_to_space_nd_op = *material_ops[material_ops.size() - 2];
    require(conv, !space_to_batch_nd_op.input_links().empty() && conv.input_links().size() >= 2,
            "DepthwiseConv2dNative members are not linked as a dilated convolution");
    require(conv, conv.data_format_ && conv.strides_ && conv.padding_,
            "DepthwiseConv2dNative attributes padding, strides and data_format could not be read");
    require(conv, *conv.data_format_ == "NCHW",
            layout_refusal("DepthwiseConv2dNative data format must be NCHW", *conv.data_format_));
    Operator& input_data_op = *space_to_batch_nd_op.inputs().front();
    const std::optional<ir::Shape>& block = shown_shape(block_shape_op);
    const bool known = content_prepared_of(block_shape_op) && block;
    const std::vector<int64_t> values =
        known ? integer_value(conv, block_shape_op, "block_shape") : std::vector<int64_t>{};
    // channels first: the block shape covers the channels (1) and the two spatial axes
    if (values.size() != 3) fail("block_shape must be prepared and length should be 3");
    require(conv, values[0] == 1, "DepthwiseConv2dNative block_shape " + dims_text(values) +
                                      " blocks the channels; only the spatial axes may be dilated");
    const Dims& data = known_shape(conv, input_data_op);
    const Dims& result = known_shape(conv, batch_to_space_nd_op);
    const Dims& strides = *conv.strides_;
    auto same_at = [&](size_t d) {
        require(conv, d < data.size() && d < result.size() && d < strides.size(),
                "DepthwiseConv2dNative: the data " + dims_text(data) + " and the result " + dims_text(result) +
                    " have no dimension " + std::to_string(d));
        return data[d] == result[d] * strides[d];
    };
    const std::string padding = same_at(2) && same_at(3) ? "SAME" : "VALID";
    // the node's own dilation, if any, spreads the taps further
    const Dims own = conv.dilations_.value_or(Dims{1, 1, 1, 1});
    require(conv, own.size() == 4, "DepthwiseConv2dNative dilations " + dims_text(own) + " are not four");
    conv.dilations_ = Dims{own[0], own[1], checked_mul(own[2], values[1]), checked_mul(own[3], values[2])};
    conv.padding_ = padding;
    conv.extra_attr_.set("padding", padding);
    // the depthwise node reads the data and feeds the readers of the BatchToSpaceND
    conv.input_links().at(0) = ir::OpRef(&input_data_op);
    relink_first(input_data_op.output_links(), space_to_batch_nd_op, conv);
    conv.output_links() = batch_to_space_nd_op.output_links();
    for (Operator* reader : batch_to_space_nd_op.outputs())
        relink_first(reader->input_links(), batch_to_space_nd_op, conv);
    conv.gen_shape();
}

}  // namespace npu::firstgen
