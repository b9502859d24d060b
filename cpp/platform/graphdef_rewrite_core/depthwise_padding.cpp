// "SAME" depthwise convolutions become a Pad of TensorFlow's SAME zeros and a "VALID"
// convolution.
#include <unordered_map>

#include "window_rewrites.hpp"

namespace npu::graphdef_rewrite {
namespace {

// Also guards the reads of strides[1] and strides[2] by the callers.
bool strides_given(const SameDepthwise& node) { return node.strides.size() == 4; }

bool is_same_depthwise(const Node& n) {
    return n.op == "DepthwiseConv2dNative" && n.text_attr("padding") == "SAME" && n.inputs.size() >= 2;
}

// A missing attribute gives an empty list, which explicit_pads reads as dilations of 1 but refuses
// as strides.
std::vector<int64_t> list_attr(const Node& n, const std::string& name) {
    auto it = n.attrs.find(name);
    return it == n.attrs.end() ? std::vector<int64_t>{} : it->second.list;
}

// The tensor a data input names, with its port: "node:port".
std::string tensor_of(const std::string& input) { return tensor_of_ref(input); }

// What the rewrite reads of a "SAME" depthwise node, but the data's shape.
SameDepthwise read_depthwise(const Node& n, const NodeIndex& nodes) {
    // The filter's shape is filled in here just for a Const read at its first output. Otherwise it
    // stays empty, which tells both callers to ask for it by tensor name.
    SameDepthwise d;
    d.data_format = n.text_attr("data_format");
    d.strides = list_attr(n, "strides");
    d.dilations = list_attr(n, "dilations");
    if (!is_control_input(n.inputs, 1) && reads_first_output(n.inputs, 1))
        if (auto it = nodes.find(input_node(n.inputs, 1)); it != nodes.end() && it->second->op == "Const" &&
                                                         it->second->value)
            d.filter_shape = it->second->value->shape;
    return d;
}

// The paddings constant, the Pad and the "VALID" convolution that replace `dw`.
std::vector<Node> padded(const Node& dw, const Pads& pads, Names& names) {
    const std::string pad_name = names.fresh(dw.name + "/explicit_pad");
    // Row-major pairs of before and after, one row a dimension in NHWC order. Batch and channels
    // get zeros, height takes pads[0] and pads[1], width pads[2] and pads[3].
    Node paddings = int_const(names.fresh(pad_name + "/paddings"), {0, 0, pads[0], pads[1], pads[2], pads[3], 0, 0},
                              dw.device);
    paddings.value->shape = {4, 2};
    paddings.value->listed = true;

    Node pad;
    pad.name = pad_name;
    pad.op = "Pad";
    pad.device = dw.device;
    pad.inputs = {dw.inputs[0], paddings.name};
    if (dw.has("T")) pad.attrs["T"] = dw.attrs.at("T");
    pad.attrs["Tpaddings"] = Attr::type(DT_INT32);

    // The copy keeps the node's name, so its consumers need no rewiring. Only the data input moves
    // to the Pad; the filter and any control inputs stay.
    Node valid = dw;
    valid.inputs.set(0, pad.name);
    valid.attrs["padding"] = Attr::text("VALID");
    // For a node with a source, the writer takes an attribute from the typed graph only if it is
    // marked changed; without this the old "SAME" would be written.
    valid.changed.insert("padding");
    return {std::move(paddings), std::move(pad), std::move(valid)};
}

}  // namespace

// With stride 1 on both axes the padding follows from the filter alone, so the data's shape need
// not be known.
bool needs_data_extent(const SameDepthwise& node) {
    return strides_given(node) && (node.strides[1] > 1 || node.strides[2] > 1);
}

// Gives none whenever a layout, shape, stride or dilation is missing or out of range; the caller
// then leaves the node as it is.
std::optional<Pads> explicit_pads(const SameDepthwise& node) {
    if (!node.data_format.empty() && node.data_format != "NHWC") return std::nullopt;
    if (!strides_given(node) || node.filter_shape.size() != 4) return std::nullopt;
    const std::vector<int64_t> dilations = node.dilations.empty() ? std::vector<int64_t>{1, 1, 1, 1} : node.dilations;
    if (dilations.size() != 4) return std::nullopt;
    Pads pads{};
    for (size_t axis = 1; axis <= 2; ++axis) {
        // The filter's height and width are its dimensions 0 and 1, the data's are 1 and 2, hence
        // the axis - 1.
        const int64_t stride = node.strides[axis], dilation = dilations[axis], size = node.filter_shape[axis - 1];
        if (stride < 1 || dilation < 1 || size < 1) return std::nullopt;
        const int64_t extent = dilated_extent(size, dilation);
        int64_t input = extent;  // any length gives the same zeros under stride 1
        if (stride > 1) {
            // A negative dimension is an unknown one, and under a larger stride the zeros depend
            // on it.
            if (node.data_shape.size() != 4 || node.data_shape[axis] < 0) return std::nullopt;
            input = node.data_shape[axis];
        }
        // With extent 3 and stride 2, an input of 224 gives 112 outputs and needs (112 - 1) * 2 +
        // 3 - 224 = 1 zero, placed after. An input of 225 gives 113 outputs and needs 2, one on
        // each side.
        const WindowPadding p = same_padding(input, extent, stride);
        pads[2 * (axis - 1)] = p.before;
        pads[2 * (axis - 1) + 1] = p.after;
    }
    return pads;
}

// Names the tensors whose shapes explicit_depthwise_padding will look up, under the same
// "node:port" keys. Both must apply the same conditions, or a shape is missing and the node stays
// "SAME". A tensor read by several convolutions may be listed more than once.
std::vector<std::string> depthwise_extents_needed(const Graph& graph) {
    if (!has_op(graph, {"DepthwiseConv2dNative"})) return {};
    const auto nodes = by_name(graph);
    std::vector<std::string> out;
    for (const Node& n : graph) {
        if (!is_same_depthwise(n)) continue;
        const SameDepthwise d = read_depthwise(n, nodes);
        if (needs_data_extent(d)) out.push_back(tensor_of(n.inputs[0]));
        // a filter that is no Const of its own (a part of a Split of one) by its shape rules
        if (d.filter_shape.empty() && is_data_input(n.inputs, 1)) out.push_back(tensor_of(n.inputs[1]));
    }
    return out;
}

Graph explicit_depthwise_padding(Graph graph, const StaticShapes& shapes) {
    if (!has_op(graph, {"DepthwiseConv2dNative"})) return graph;
    const auto nodes = by_name(graph);
    std::map<std::string, std::vector<Node>> replaced;
    // One set of names serves the whole pass, so the nodes added for one convolution cannot clash
    // with those of another.
    Names names(graph);
    for (const Node& n : graph) {
        if (!is_same_depthwise(n)) continue;
        SameDepthwise d = read_depthwise(n, nodes);
        // A shape may be absent from the map or present without a value; either leaves the
        // filter's shape empty, and explicit_pads then gives none.
        if (d.filter_shape.empty() && is_data_input(n.inputs, 1))
            if (auto it = shapes.find(tensor_of(n.inputs[1])); it != shapes.end() && it->second) d.filter_shape = *it->second;
        if (needs_data_extent(d))
            if (auto it = shapes.find(tensor_of(n.inputs[0])); it != shapes.end() && it->second) d.data_shape = *it->second;
        std::optional<Pads> pads = explicit_pads(d);
        if (!pads) continue;
        // No zeros to add, as for a 1x1 filter at stride 1: the padding attribute alone changes
        // and no Pad is inserted.
        if (*pads == Pads{}) {
            Node valid = n;
            valid.attrs["padding"] = Attr::text("VALID");
            valid.changed.insert("padding");
            replaced[n.name] = {std::move(valid)};
        } else {
            replaced[n.name] = padded(n, *pads, names);
        }
    }
    if (replaced.empty()) return graph;
    // The graph is moved only here, after the loop, because the index and the loop read its nodes
    // until then.
    return splice(std::move(graph), replaced, {});
}

}  // namespace npu::graphdef_rewrite
