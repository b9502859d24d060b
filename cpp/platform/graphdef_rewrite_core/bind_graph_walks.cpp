// Host names of the walks over a GraphDef's links (graphdef_support's `ordered_nodes`,
// the model's interface): the host hands each node's name and
// inputs over, the walks of the typed graph (strip_unused_nodes.cpp, constant_folding.cpp,
// model_interface.cpp) answer the nodes' indices or the interface.
#include "bind_graph_walks.hpp"

#include "host/node_records_host.hpp"
#include "ir/node_attr_view.hpp"
#include "load_transforms.hpp"
#include "model_interface.hpp"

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

// A Placeholder's declared shape as the host's NodeDef gives it.
std::optional<std::vector<int64_t>> declared_shape(py::handle node) {
    py::object attrs = node.attr("attr");
    if (PySequence_Contains(attrs.ptr(), py::str("shape").ptr()) != 1) return std::nullopt;
    py::object shape = attrs[py::str("shape")].attr("shape");
    if (shape.attr("unknown_rank").cast<bool>()) return std::nullopt;
    std::vector<int64_t> dims;
    for (py::handle d : shape.attr("dim")) dims.push_back(to_int(d.attr("size"), "dimension"));
    return dims;
}

// A shape the user gave: a list (or tuple) of integers, else the text that shows it.
GivenShape given_shape(py::handle shape) {
    GivenShape g;
    bool integers = py::isinstance<py::list>(shape) || py::isinstance<py::tuple>(shape);
    for (size_t i = 0; integers && i < static_cast<size_t>(py::len(shape)); ++i) {
        py::object d = shape[py::int_(i)];
        integers = PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr());
        if (integers) g.dims.push_back(to_int(d, "dimension"));
    }
    if (!integers) {
        g.dims.clear();
        g.malformed = str_of(import("builtins").attr("ascii")(shape)).substr(0, 200);
    }
    return g;
}

// A Placeholder's declared shape read in its record's bytes, as declared_shape reads it.
std::optional<std::vector<int64_t>> declared_shape(const graphdef::NodeRecord& node) {
    const graphdef::AttrMapView attrs = graphdef::AttrMapView::of_node(node.bytes);
    if (!attrs.has("shape")) return std::nullopt;
    const graphdef::MessageView shape = attrs.value("shape").held(graphdef::ATTR_SHAPE);
    if (graphdef::last_varint(shape, graphdef::SHAPE_UNKNOWN_RANK) != 0) return std::nullopt;
    std::vector<int64_t> dims;
    for (const graphdef::MessageView& d : graphdef::sub_messages(shape, graphdef::SHAPE_DIM))
        dims.push_back(static_cast<int64_t>(graphdef::last_varint(d, graphdef::DIM_SIZE)));
    return dims;
}

// Each node's name, type, inputs and, for a Placeholder, its declared shape: from the
// records of the compiler's own graph where it is one, else from the host's nodes.
void read_links(py::handle graph_def, Graph& graph, DeclaredShapes& declared) {
    py::object nodes = graph_def.attr("node");
    if (const std::vector<graphdef::NodeRecord>* records = node_records_of(nodes)) {
        graph.reserve(records->size());
        declared.reserve(records->size());
        for (const graphdef::NodeRecord& r : *records) {
            Node n;
            n.name = r.name;
            n.op = r.op;
            n.inputs = r.inputs;
            declared.push_back(n.op == "Placeholder" ? declared_shape(r) : std::nullopt);
            graph.push_back(std::move(n));
        }
        return;
    }
    for (py::handle node : nodes) {
        Node n;
        n.name = str_of(node.attr("name"));
        n.op = str_of(node.attr("op"));
        for (py::handle input : node.attr("input")) n.inputs.push_back(str_of(input));
        declared.push_back(n.op == "Placeholder" ? declared_shape(node) : std::nullopt);
        graph.push_back(std::move(n));
    }
}

// The model's interface of a host GraphDef: each node's name, type, inputs and, for a
// Placeholder, its declared shape are read, nothing else.
ModelInterface host_interface(py::handle graph_def, py::handle inputs, py::handle outputs,
                              const std::string& input_source, const std::string& output_source) {
    Graph graph;
    DeclaredShapes declared;
    read_links(graph_def, graph, declared);
    InterfaceRequest request;
    for (auto [name, shape] : py::reinterpret_borrow<py::dict>(inputs)) request.inputs.emplace_back(str_of(name), given_shape(shape));
    for (py::handle name : outputs) request.outputs.push_back(str_of(name));
    request.input_source = input_source;
    request.output_source = output_source;
    request.printable = [](const std::string& name) { return py::str(name).attr("isprintable")().cast<bool>(); };
    return model_interface(graph, declared, request);
}

}  // namespace

void bind_graph_walks(py::module_& m) {
    m.def("model_interface", [](py::object graph_def, py::object inputs, py::object outputs,
                                const std::string& input_source, const std::string& output_source) {
        const ModelInterface io = host_interface(graph_def, inputs, outputs, input_source, output_source);
        py::dict shapes;
        for (const auto& [name, shape] : io.inputs) shapes[py::str(name)] = py::cast(shape);
        py::list names;
        for (const std::string& name : io.outputs) names.append(py::str(name));
        return py::make_tuple(shapes, names, io.outputs_are_sinks);
    }, py::arg("graph_def"), py::arg("inputs"), py::arg("outputs"), py::arg("input_source") = "INPUT_OPS",
          py::arg("output_source") = "OUTPUT_OPS",
          "(inputs, outputs, sinks) of the model `graph_def` for the inputs (name -> shape) and outputs a user "
          "named: the inputs the outputs need and those named, in file order, each with its full shape (given or "
          "declared); the outputs named, or the nodes nothing reads (`sinks` true). A name of no node, an input "
          "without a full shape or a given shape that does not fit is refused in one \"[ERROR] \" line naming "
          "the node and `input_source` / `output_source`.");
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
