// A float matrix multiply of a one-row input [1, K] by constant weights [K, M] ([M, K]
// under transpose_b) becomes Reshape to [1, 1, 1, K] -> 1x1 Conv2D over the weights as a
// [1, 1, K, M] filter -> Reshape to [1, M]. The last Reshape takes the multiply's name,
// so its readers keep their input; weights nothing reads any more leave the graph. A
// multiply with a control input stays as it is: a control input links as an input, and the
// refusal of that extra input then names the multiply, not a node the rewrite made.
#include "common/hardware_limits.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

namespace {

bool has_control_input(const Node& node) {
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (is_control_input(node.inputs, k)) return true;
    return false;
}

// A float MatMul of a data input by float constant weights [K, M] (or [M, K]), without
// transpose_a or a control input: one the rewrite takes when its input is [1, K].
bool candidate(const WeightUse& use) {
    const Node& node = *use.node;
    const Tensor& w = *use.weight->value;
    return node.op == "MatMul" && !node.flag_attr("transpose_a") && node.type_attr("T") == DT_FLOAT &&
           is_data_input(node.inputs, 0) && !has_control_input(node) && w.dtype == DT_FLOAT && w.has_values &&
           w.shape.size() == 2 && static_cast<int64_t>(w.floats.size()) == w.count();
}

}  // namespace

std::vector<WeightUse> matmul_to_conv2d_uses(const Graph& graph) {
    std::vector<WeightUse> out;
    for (const WeightUse& use : weight_uses(graph))
        if (candidate(use)) out.push_back(use);
    return out;
}

Graph matmul_to_conv2d(Graph graph, const StaticShapes& shapes, const ConvCommandBounds& bounds) {
    Names names(graph);
    std::map<std::string, std::vector<Node>> replaced;
    std::set<std::string> maybe_dead;
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
        const Node& node = *use.node;
        const Tensor& w = *use.weight->value;
        const bool transposed = node.flag_attr("transpose_b");
        const int64_t k = transposed ? w.shape[1] : w.shape[0], m = transposed ? w.shape[0] : w.shape[1];
        auto shape = shapes.find(node.inputs[0]);
        if (shape == shapes.end() || !shape->second || *shape->second != std::vector<int64_t>{1, k}) continue;
        if (bounds.largest_weight_rows > 0 && k > bounds.largest_weight_rows)
            fail(limits::weight_rows_refusal(node.name, k, bounds.largest_weight_rows));
        auto name = [&](const char* suffix) { return names.fresh(node.name + "/" + suffix); };
        Node shape_in = int_const(name("shape_in"), {1, 1, 1, k}, node.device);
        Node reshape_in = float_node(name("reshape_in"), "Reshape", {node.inputs[0], shape_in.name}, node.device);
        Node filt = transposed ? float_const(name("filter"), {1, 1, k, m}, transposed_values(w.floats, m, k),
                                             use.weight->device)
                               : reshaped_const(*use.weight, name("filter"), {1, 1, k, m});  // [K, M] as it stands
        w.floats.release();
        Node conv = float_node(name("conv"), "Conv2D", {reshape_in.name, filt.name}, node.device);
        conv.attrs["strides"] = Attr::ints({1, 1, 1, 1});
        conv.attrs["padding"] = Attr::text("VALID");
        conv.attrs["data_format"] = Attr::text("NHWC");
        // the outputs of one command: the widest part the weight-cache splits will cut it into
        if (bounds.largest_weight_cols > 0 &&
            widest_weight_part(conv, filt, bounds.max_cache_size) > bounds.largest_weight_cols)
            fail(limits::weight_cols_refusal(node.name, m, bounds.largest_weight_cols));
        Node shape_out = int_const(name("shape_out"), {1, m}, node.device);
        Node reshape_out = float_node(node.name, "Reshape", {conv.name, shape_out.name}, node.device);
        for (Node* reshape : {&reshape_in, &reshape_out}) reshape->attrs["Tshape"] = Attr::type(DT_INT32);
        replaced[node.name] = {std::move(shape_in), std::move(reshape_in), std::move(filt), std::move(conv),
                               std::move(shape_out), std::move(reshape_out)};
        maybe_dead.insert(use.weight->name);
    }
    if (replaced.empty()) return graph;
    return splice(std::move(graph), replaced, maybe_dead);
}

}  // namespace npu::graphdef_rewrite
