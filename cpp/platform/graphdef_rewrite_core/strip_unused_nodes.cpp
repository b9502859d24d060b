// Stripping: the nodes the outputs need, found by walking inputs (data and control)
// from them, plus the named inputs, in the graph's order. Node order: ordered_nodes.
#include <algorithm>

#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {

namespace {

std::string cycle_text(const std::vector<const Node*>& stack, const Node* source) {
    size_t from = 0;
    while (stack[from] != source) ++from;
    std::string text;
    for (size_t i = from; i < stack.size(); ++i) {
        const Node* next = i + 1 < stack.size() ? stack[i + 1] : source;
        text += (i > from ? ", '" : "'") + stack[i]->name + "' reads '" + next->name + "'";
    }
    return text;
}

}  // namespace

std::vector<const Node*> ordered_nodes(const Graph& graph, const std::string& what) {
    const auto nodes = by_name(graph);
    enum class State { Open, Done };
    std::unordered_map<const Node*, State> state;
    std::vector<const Node*> order;
    for (const Node& root : graph) {
        auto named = nodes.find(root.name);
        if (named == nodes.end() || state.count(named->second)) continue;
        state[named->second] = State::Open;
        std::vector<const Node*> stack{named->second};
        std::vector<size_t> next_input{0};
        while (!stack.empty()) {
            const Node* node = stack.back();
            const Node* source = nullptr;
            while (!source && next_input.back() < node->inputs.size()) {
                auto it = nodes.find(node_of_input(node->inputs[next_input.back()++]));
                if (it != nodes.end()) source = it->second;
            }
            if (!source) {
                state[node] = State::Done;
                order.push_back(node);
                stack.pop_back();
                next_input.pop_back();
                continue;
            }
            auto seen = state.find(source);
            if (seen == state.end()) {
                state[source] = State::Open;
                stack.push_back(source);
                next_input.push_back(0);
            } else if (seen->second == State::Open) {
                fail("[ERROR] " + what + ": the graph has a cycle: " + cycle_text(stack, source));
            }
        }
    }
    return order;
}

Graph strip_unused_nodes(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const auto nodes = by_name(graph);
    std::unordered_set<std::string> keep(inputs.begin(), inputs.end());
    std::vector<const Node*> pending;
    for (const std::string& name : outputs) {
        auto it = nodes.find(name);
        if (it != nodes.end()) pending.push_back(it->second);
    }
    std::unordered_set<const Node*> reached;
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (!reached.insert(node).second) continue;
        keep.insert(node->name);
        for (const std::string& input : node->inputs) {
            auto it = nodes.find(node_of_input(input));
            if (it != nodes.end()) pending.push_back(it->second);
        }
    }
    graph.erase(std::remove_if(graph.begin(), graph.end(), [&](const Node& n) { return !keep.count(n.name); }),
                graph.end());
    return graph;
}

}  // namespace npu::graphdef_rewrite
