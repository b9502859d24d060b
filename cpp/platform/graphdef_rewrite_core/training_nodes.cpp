// Training-node removal with the effect of TensorFlow's graph_util.remove_training_nodes:
// CheckNumerics nodes go (and inputs naming them); then each Identity or StopGradient
// that is not protected, that no node is colocated with, that has no control input and
// is no control input of another node is spliced out: its readers read its first input.
#include <algorithm>

#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {

namespace {

// TensorFlow follows inputs by name: "x:0" names the same tensor as "x" and would be
// left naming a removed node.
void first_outputs_by_name(Graph& graph) {
    for (Node& n : graph)
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const std::optional<InputRef>& ref = n.inputs.ref(k);
            if (ref && !ref->control && ref->port == 0 && ref->node.size() != n.inputs[k].size())
                n.inputs.set(k, ref->node);
        }
}

}  // namespace

// The decisions are taken on the graph as it stands; then the graph is edited in place, so
// the removal holds no second copy of it.
Graph remove_training_nodes(Graph graph, const std::set<std::string>& protected_nodes, Cycles cycles) {
    ordered_nodes(graph, "remove_training_nodes", cycles);
    first_outputs_by_name(graph);
    std::unordered_set<std::string> removed;
    for (const Node& n : graph)
        if (n.op == "CheckNumerics" && !protected_nodes.count(n.name)) removed.insert(n.name);
    auto names_removed = [&](const std::string& input) { return removed.count(node_of_input(input)) > 0; };

    std::unordered_set<std::string> control_inputs, with_control_input, colocated;
    for (const Node& n : graph) {
        if (removed.count(n.name)) continue;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            if (!is_control_input(n.inputs, k)) continue;
            const std::string_view node = input_node(n.inputs, k);
            if (removed.count(std::string(node))) continue;
            control_inputs.emplace(node);
            with_control_input.insert(n.name);
        }
        colocated.insert(n.colocated_with.begin(), n.colocated_with.end());
    }
    std::unordered_map<std::string, std::string> spliced;
    for (const Node& n : graph) {
        if ((n.op != "Identity" && n.op != "StopGradient") || removed.count(n.name) || protected_nodes.count(n.name) ||
            colocated.count(n.name) || with_control_input.count(n.name))
            continue;
        auto first = std::find_if_not(n.inputs.begin(), n.inputs.end(), names_removed);
        if (first == n.inputs.end())
            fail("[ERROR] the graph: remove_training_nodes cannot be done: list index out of range");
        if (!control_inputs.count(n.name)) spliced[n.name] = *first;
    }
    // Each spliced node's input followed to one that stays, once per node.
    std::unordered_map<std::string, std::string> target;
    auto resolve = [&](const std::string& input) {
        std::vector<std::string> chain;
        std::string at = input;
        for (auto it = spliced.find(node_of_input(at)); it != spliced.end();
             it = spliced.find(node_of_input(at))) {
            if (auto known = target.find(it->first); known != target.end()) {
                at = known->second;
                break;
            }
            chain.push_back(it->first);
            at = it->second;
        }
        for (const std::string& name : chain) target[name] = at;
        return at;
    };
    graph.erase(std::remove_if(graph.begin(), graph.end(),
                               [&](const Node& n) { return removed.count(n.name) || spliced.count(n.name); }),
                graph.end());
    for (Node& n : graph) {
        n.inputs.keep_if([&](const std::string& input, const std::optional<InputRef>&) { return !names_removed(input); });
        for (size_t k = 0; k < n.inputs.size(); ++k)
            if (std::string at = resolve(n.inputs[k]); at != n.inputs[k]) n.inputs.set(k, std::move(at));
    }
    return graph;
}

}  // namespace npu::graphdef_rewrite
