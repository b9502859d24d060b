// The SELU split: a float Selu becomes its positive branch minus its negative branch,
//   scale * relu(x) - (-scale * alpha) * (exp(-relu(-x)) - 1),
// the negative branch written as the chain the SELU fold gathers into one operator:
// Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1) -> Mul(-scale * alpha), each step
// reading the previous one as input 0 and its own constant as input 1. The final Sub
// takes the Selu's name, so its readers keep their input. A Selu with a control input
// stays whole: the parts the split would make have names of the compiler's own, so the
// refusal of the extra input (a control input links as an input) names the Selu itself.
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {
namespace {

// SELU's constants as TensorFlow uses them; the graph holds them in single precision.
constexpr double SELU_SCALE = 1.0507009873554805;
constexpr double SELU_ALPHA = 1.6732632423543772;

std::vector<Node> selu_chain(const Node& selu, Names& names) {
    const std::string x = selu.inputs[0];
    std::vector<Node> made;
    auto constant = [&](const char* suffix, double value) {
        made.push_back(float_const(names.fresh(selu.name + "/" + suffix), {}, std::vector<float>{static_cast<float>(value)},
                                   selu.device));
        return made.back().name;
    };
    auto step = [&](const char* op, const char* suffix, std::vector<std::string> inputs) {
        made.push_back(float_node(names.fresh(selu.name + "/" + suffix), op, std::move(inputs), selu.device));
        return made.back().name;
    };
    std::string positive = step("Relu", "positive_relu", {x});
    positive = step("Mul", "positive", {positive, constant("scale", SELU_SCALE)});
    std::string negative = step("Mul", "negate", {x, constant("negate_one", -1.0)});
    negative = step("Relu", "negative_relu", {negative});
    negative = step("Mul", "negate_back", {negative, constant("negate_back_one", -1.0)});
    negative = step("ExpTemp", "exp", {negative});
    negative = step("Sub", "exp_minus_one", {negative, constant("one", 1.0)});
    negative = step("Mul", "negative", {negative, constant("neg_scale_alpha", -SELU_SCALE * SELU_ALPHA)});
    made.push_back(float_node(selu.name, "Sub", {positive, negative}, selu.device));
    return made;
}

bool has_control_input(const Node& n) {
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (is_control_input(n.inputs, k)) return true;
    return false;
}

}  // namespace

Graph split_selu(Graph graph) {
    Names names(graph);
    std::map<std::string, std::vector<Node>> replaced;
    for (const Node& n : graph)
        if (n.op == "Selu" && n.type_attr("T") == DT_FLOAT && !n.inputs.empty() &&
            is_data_input(n.inputs, 0) && !has_control_input(n))
            replaced[n.name] = selu_chain(n, names);
    if (replaced.empty()) return graph;
    return splice(std::move(graph), replaced, {});
}

}  // namespace npu::graphdef_rewrite
