// Host names of the walks over a GraphDef's links (graphdef_support's `ordered_nodes`,
// `needed_by` and the folding's size check): the host hands each node's name and inputs
// over, the walks of the typed graph (strip_unused_nodes.cpp, constant_folding.cpp)
// answer the nodes' indices.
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

// The sizes of a node's outputs as the host's `outputs_of(place)` gives them: None, or
// [(shape, element bytes)].
std::optional<std::vector<OutputSize>> host_outputs(const py::object& outputs_of, size_t place) {
    py::object given = outputs_of(place);
    if (given.is_none()) return std::nullopt;
    std::vector<OutputSize> sizes;
    for (py::handle item : given) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        sizes.push_back({to_int_vector(pair[0], "output shape"), to_int(pair[1], "element bytes")});
    }
    return sizes;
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
    m.def("sized_nodes", [](const std::vector<std::string>& names, std::vector<std::vector<std::string>> inputs,
                            const std::vector<std::string>& ops, const std::vector<bool>& foldable, py::object outputs_of) {
        Graph graph = linked_graph(names, std::move(inputs));
        if (ops.size() != graph.size()) fail("[BUG] a graph's links need one operation type per node");
        for (size_t i = 0; i < graph.size(); ++i) graph[i].op = ops[i];
        return sized_foldable_nodes(graph, {foldable.begin(), foldable.end()},
                                    [&](size_t place) { return host_outputs(outputs_of, place); });
    }, py::arg("names"), py::arg("inputs"), py::arg("ops"), py::arg("foldable"), py::arg("outputs_of"),
          "The indices, in node order, of the nodes `foldable` marks whose output sizes are known and fit: "
          "`outputs_of(index)` gives a node's [(shape, element bytes)], or None for a size not known; a node "
          "every foldable input of which is sized and whose output would not fit an NPU address space is "
          "refused, naming it.");
}

}  // namespace npu::graphdef_rewrite
