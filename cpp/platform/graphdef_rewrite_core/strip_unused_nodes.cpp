// Stripping: the nodes the outputs need, found by walking inputs (data and control)
// from them (reached_nodes), plus the named inputs, in the graph's order. Node order:
// ordered_nodes.
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {

namespace {

// A node's place in its graph, where per-node state is kept.
size_t place(const Graph& graph, const Node* node) { return static_cast<size_t>(node - graph.data()); }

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

std::vector<const Node*> ordered_nodes(const Graph& graph, const std::string& what, Cycles cycles) {
    return ordered_nodes(graph, by_name(graph), what, cycles);
}

std::vector<const Node*> ordered_nodes(const Graph& graph, const NodeIndex& nodes, const std::string& what,
                                       Cycles cycles) {
    // Each node's state by its place in the graph.
    enum State : char { Unseen, Open, Done };
    std::vector<char> state(graph.size(), Unseen);
    auto state_of = [&](const Node* n) -> char& { return state[place(graph, n)]; };
    std::vector<const Node*> order;
    order.reserve(graph.size());
    for (const Node& root : graph) {
        auto named = nodes.find(root.name);
        if (named == nodes.end() || state_of(named->second) != Unseen) continue;
        state_of(named->second) = Open;
        std::vector<const Node*> stack{named->second};
        std::vector<size_t> next_input{0};
        while (!stack.empty()) {
            const Node* node = stack.back();
            const Node* source = nullptr;
            while (!source && next_input.back() < node->inputs.size()) {
                auto it = nodes.find(input_node(node->inputs, next_input.back()++));
                if (it != nodes.end() && !(cycles == Cycles::WhileLoops && it->second->op == "NextIteration"))
                    source = it->second;
            }
            if (!source) {
                state_of(node) = Done;
                order.push_back(node);
                stack.pop_back();
                next_input.pop_back();
                continue;
            }
            char& seen = state_of(source);
            if (seen == Unseen) {
                seen = Open;
                stack.push_back(source);
                next_input.push_back(0);
            } else if (seen == Open) {
                fail("[ERROR] " + what + ": the graph has a cycle: " + cycle_text(stack, source));
            }
        }
    }
    return order;
}

namespace {

std::vector<char> reached_by(const Graph& graph, const NodeIndex& nodes, const std::vector<std::string>& roots) {
    std::vector<const Node*> pending;
    for (const std::string& name : roots) {
        auto it = nodes.find(name);
        if (it != nodes.end()) pending.push_back(it->second);
    }
    std::vector<char> reached(graph.size(), 0);
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        char& seen = reached[place(graph, node)];
        if (seen) continue;
        seen = 1;
        for (size_t k = 0; k < node->inputs.size(); ++k) {
            auto it = nodes.find(input_node(node->inputs, k));
            if (it != nodes.end()) pending.push_back(it->second);
        }
    }
    return reached;
}

// Whether each node, by its place, is kept: reached from the outputs, or named by an input.
std::vector<char> kept_nodes(const Graph& graph, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs) {
    const NodeIndex nodes = by_name(graph);
    std::vector<char> kept = reached_by(graph, nodes, outputs);
    if (nodes.size() == graph.size()) {  // one node per name: each is kept by its place
        for (const std::string& name : inputs)
            if (auto it = nodes.find(name); it != nodes.end()) kept[place(graph, it->second)] = 1;
        return kept;
    }
    // Several nodes of one name are kept or go together, by the name: views of the inputs'
    // and the graph's own names, read before any node moves.
    std::unordered_set<std::string_view> keep(inputs.begin(), inputs.end());
    for (size_t i = 0; i < graph.size(); ++i)
        if (kept[i]) keep.insert(graph[i].name);
    for (size_t i = 0; i < graph.size(); ++i) kept[i] = keep.count(graph[i].name) > 0;
    return kept;
}

}  // namespace

std::vector<char> reached_nodes(const Graph& graph, const std::vector<std::string>& roots) {
    return reached_by(graph, by_name(graph), roots);
}

Graph strip_unused_nodes(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const std::vector<char> kept = kept_nodes(graph, inputs, outputs);
    size_t out = 0;
    for (size_t i = 0; i < graph.size(); ++i)
        if (kept[i]) {
            if (out != i) graph[out] = std::move(graph[i]);
            ++out;
        }
    graph.erase(graph.begin() + static_cast<std::ptrdiff_t>(out), graph.end());
    return graph;
}

}  // namespace npu::graphdef_rewrite
