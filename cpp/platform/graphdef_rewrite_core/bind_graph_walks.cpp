// Host names of the walks over a GraphDef's links (graph_transforms' `ordered_nodes` and
// `needed_by`): the host hands each node's name and inputs over, the walks of the typed
// graph (strip_unused_nodes.cpp) answer the nodes' indices.
#include "bind_graph_walks.hpp"

#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {
namespace {

// A graph of the nodes' links alone: what the walks read.
Graph linked_graph(const std::vector<std::string>& names, std::vector<std::vector<std::string>> inputs) {
    if (names.size() != inputs.size()) fail("[BUG] a graph's links need one list of inputs per node");
    Graph graph(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        graph[i].name = names[i];
        graph[i].inputs = std::move(inputs[i]);
    }
    return graph;
}

}  // namespace

void bind_graph_walks(py::module_& m) {
    m.def("node_order", [](const std::vector<std::string>& names, std::vector<std::vector<std::string>> inputs,
                           const std::string& what) {
        const Graph graph = linked_graph(names, std::move(inputs));
        std::vector<size_t> order;
        for (const Node* n : ordered_nodes(graph, what)) order.push_back(static_cast<size_t>(n - graph.data()));
        return order;
    }, py::arg("names"), py::arg("inputs"), py::arg("what"),
          "The indices of the nodes `names` (each reading `inputs`, data and control links) with every node "
          "after the nodes it reads; a cycle is refused with one \"[ERROR] <what>: the graph has a cycle: ...\" "
          "line naming its nodes.");
    m.def("reached_nodes", [](const std::vector<std::string>& names, std::vector<std::vector<std::string>> inputs,
                              const std::vector<std::string>& roots) {
        const std::vector<char> reached = npu::graphdef_rewrite::reached_nodes(linked_graph(names, std::move(inputs)), roots);
        std::vector<size_t> out;
        for (size_t i = 0; i < reached.size(); ++i)
            if (reached[i]) out.push_back(i);
        return out;
    }, py::arg("names"), py::arg("inputs"), py::arg("roots"),
          "The indices, in order, of the nodes among `names` that `roots` name and of every node they read "
          "(data and control links).");
}

}  // namespace npu::graphdef_rewrite
