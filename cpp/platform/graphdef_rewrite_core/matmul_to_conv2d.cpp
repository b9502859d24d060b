// A float matrix multiply of a one-row input [1, K] by constant weights [K, M] ([M, K]
// under transpose_b) becomes Reshape to [1, 1, 1, K] -> 1x1 Conv2D over the weights as a
// [1, 1, K, M] filter -> Reshape to [1, M]. The last Reshape takes the multiply's name,
// so its readers keep their input; weights nothing reads any more leave the graph.
// Multiplies of one weight read one filter and one pair of shapes (made for the first), so
// the weight is laid out once. A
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

namespace {

// The nodes a multiply of one weight shares with the first multiply of it: its filter and
// the shapes its data is reshaped by.
struct SharedHead {
    std::string filter, shape_in, shape_out;
};

}  // namespace

Graph matmul_to_conv2d(Graph graph, const StaticShapes& shapes, const ConvCommandBounds& bounds,
                       const std::vector<std::string>& outputs) {
    const std::set<std::string> named(outputs.begin(), outputs.end());
    Names names(graph);
    std::map<std::string, std::vector<Node>> replaced;
    std::set<std::string> maybe_dead;
    std::map<std::pair<const Node*, bool>, SharedHead> heads;  // by weight and transposition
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
        auto [head, first] = heads.emplace(std::make_pair(use.weight, transposed), SharedHead{});
        std::vector<Node> made;
        if (first) {
            made.push_back(int_const(name("shape_in"), {1, 1, 1, k}, node.device));
            head->second.shape_in = made.back().name;
        }
        Node reshape_in = float_node(name("reshape_in"), "Reshape", {node.inputs[0], head->second.shape_in}, node.device);
        reshape_in.attrs["Tshape"] = Attr::type(DT_INT32);
        const std::string reshaped = reshape_in.name;
        made.push_back(std::move(reshape_in));
        if (first) {
            made.push_back(transposed ? float_const(name("filter"), {1, 1, k, m}, transposed_values(w.floats, m, k),
                                                    use.weight->device)
                                      : reshaped_const(*use.weight, name("filter"), {1, 1, k, m}));  // [K, M] as it stands
            head->second.filter = made.back().name;
            w.floats.release();
        }
        Node conv = float_node(name("conv"), "Conv2D", {reshaped, head->second.filter}, node.device);
        conv.attrs["strides"] = Attr::ints({1, 1, 1, 1});
        conv.attrs["padding"] = Attr::text("VALID");
        conv.attrs["data_format"] = Attr::text("NHWC");
        // the outputs of one command: the widest part the weight-cache splits will cut it into
        // (a multiply that shares the first one's filter shares its parts too)
        if (first && bounds.largest_weight_cols > 0 &&
            widest_weight_part(conv, made.back(), bounds.max_cache_size) > bounds.largest_weight_cols)
            fail(limits::weight_cols_refusal(node.name, m, bounds.largest_weight_cols));
        const std::string conv_name = conv.name;
        made.push_back(std::move(conv));
        if (first) {
            made.push_back(int_const(name("shape_out"), {1, m}, node.device));
            head->second.shape_out = made.back().name;
        }
        Node reshape_out = float_node(node.name, "Reshape", {conv_name, head->second.shape_out}, node.device);
        reshape_out.attrs["Tshape"] = Attr::type(DT_INT32);
        made.push_back(std::move(reshape_out));
        replaced[node.name] = std::move(made);
        if (!named.count(use.weight->name)) maybe_dead.insert(use.weight->name);
    }
    if (replaced.empty()) return graph;
    return splice(std::move(graph), replaced, maybe_dead);
}

}  // namespace npu::graphdef_rewrite
