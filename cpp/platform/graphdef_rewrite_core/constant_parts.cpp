// Constant folding of the kinds of several outputs: a SplitV, an Unpack or a ListDiff whose
// data inputs are all Consts is computed by the compiler's own evaluator
// (ir::constant_eval::evaluate_parts), and each of its outputs that something reads becomes a
// Const: its first output under the node's own name (readers, outputs and control inputs
// naming the node keep it), each other one under a name of its own that its readers then
// read. A Split stays: each of its parts is a view of the constant it splits, which the
// operators read where it lies. A node the evaluator refuses is refused in one line naming
// it and the cause.
#include <map>
#include <set>

#include "constant_values.hpp"
#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {

namespace {

bool folded_kind(const std::string& op) { return op == "SplitV" || op == "Unpack" || op == "ListDiff"; }

// The values of the node's data inputs, each a Const's read at its first output; none when an
// input is another node's, or a control input (its node runs first).
std::optional<std::vector<ir::Bulk>> const_operands(const Node& n, const NodeIndex& nodes) {
    std::vector<ir::Bulk> operands;
    for (size_t k = 0; k < n.inputs.size(); ++k) {
        if (is_control_input(n.inputs, k) || !reads_first_output(n.inputs, k)) return std::nullopt;
        auto it = nodes.find(input_node(n.inputs, k));
        if (it == nodes.end() || it->second->op != "Const" || !it->second->value) return std::nullopt;
        std::optional<ir::Bulk> value = tensor_bulk(*it->second->value);
        if (!value) return std::nullopt;
        operands.push_back(std::move(*value));
    }
    return operands;
}

Node const_of_part(const std::string& name, const std::string& device, const ir::Bulk& part) {
    Node c;
    c.name = name;
    c.op = "Const";
    c.device = device;
    c.value = tensor_of(part);
    c.attrs["dtype"] = Attr::type(c.value->dtype);
    return c;
}

}  // namespace

Graph fold_constant_parts(Graph graph) {
    bool any = false;
    for (const Node& n : graph) any = any || folded_kind(n.op);
    if (!any) return graph;
    const NodeIndex nodes = by_name(graph);
    // the outputs read, by node: "node:port" as every reader spells it
    std::set<std::string> read;
    for (const Node& n : graph)
        for (size_t k = 0; k < n.inputs.size(); ++k)
            if (!is_control_input(n.inputs, k)) read.insert(tensor_of_ref(n.inputs[k]));
    Names names(graph);
    std::map<std::string, std::vector<Node>> replaced;
    std::map<std::string, std::string> renamed;  // "node:port": the Const of that output
    for (const Node& n : graph) {
        if (!folded_kind(n.op)) continue;
        const std::optional<std::vector<ir::Bulk>> operands = const_operands(n, nodes);
        if (!operands) continue;
        std::vector<ir::Bulk> parts;
        try {
            parts = ir::constant_eval::evaluate_parts(n.op, evaluator_attrs(n), *operands);
        } catch (const ir::constant_eval::ConstantRefused& e) {
            fail("[ERROR] node '" + n.name + "' (" + n.op + ") is a constant (every input known while compiling), " +
                 "and it cannot be computed: " + e.what());
        }
        std::vector<Node> made;
        for (size_t port = 0; port < parts.size(); ++port) {
            const std::string tensor = n.name + ":" + std::to_string(port);
            if (port > 0 && !read.count(tensor)) continue;
            made.push_back(const_of_part(port == 0 ? n.name : names.fresh(n.name + "/output_" + std::to_string(port)),
                                         n.device, parts[port]));
            if (port > 0) renamed[tensor] = made.back().name;
        }
        replaced[n.name] = std::move(made);
    }
    if (replaced.empty()) return graph;
    graph = splice(std::move(graph), replaced, {});
    for (Node& n : graph)
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            if (is_control_input(n.inputs, k)) continue;
            auto it = renamed.find(tensor_of_ref(n.inputs[k]));
            if (it != renamed.end()) n.inputs.set(k, it->second);
        }
    return graph;
}

}  // namespace npu::graphdef_rewrite
