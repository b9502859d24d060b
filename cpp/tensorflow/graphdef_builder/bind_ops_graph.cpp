// The host's VXOpsGraph: the nodes' operators and decorations made here, the links, the
// expansion, the pruning and the order the plain builder's (node_links.hpp).
#include "bind_ops_graph.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/made_objects_host.hpp"
#include "bind_decoration.hpp"

namespace npu::graphdef_builder {
namespace {

using Graph = std::vector<py::object>;  // decorations, in graph order

void unlink(py::handle d) { decoration_of(d).release(); }

// The built lists live in the instance's attributes, as the host reads them. Decorations
// link one another both ways (a pruned one stays among its producer's ports): the graph
// keeps every decoration it made and unlinks them when it goes.
struct OpsGraph {
    MadeObjects<unlink> made;
};

std::string node_name(py::handle node) {
    py::object name = node.attr("name");
    if (PyBytes_Check(name.ptr())) return std::string(py::bytes(name));
    return str_of(name);
}

std::vector<LinkNode*> links_of(const Graph& graph) {
    std::vector<LinkNode*> out;
    for (const py::object& d : graph) out.push_back(&decoration_of(d));
    return out;
}

// 1. One operator and one decoration per node, in node order.
Graph create(const std::vector<py::object>& nodes, const std::vector<std::string>& names, py::handle tracker) {
    py::module_ builder = import("npu_compiler.v120.graphdef_builder");
    py::object factory = builder.attr("OpsFactory");
    py::object decoration_class = builder.attr("VXOpsDecoration");
    Graph graph;
    for (size_t i = 0; i < nodes.size(); ++i) {
        py::object op_type = nodes[i].attr("op");
        py::object cls = factory.attr("get_op_by_type")(op_type);
        if (cls.is_none()) fail_type("[ERROR] " + str_of(op_type) + " is not supported!");
        py::object op = cls(names[i], nodes[i].attr("attr"), tracker);
        graph.push_back(decoration_class(op, nodes[i].attr("input")));
    }
    return graph;
}

// 3. Split decorations are followed by their per-port decorations, of the decoration's class.
Graph expand(const Graph& graph, py::handle tracker) {
    Graph expanded;
    for (const py::object& d : graph) {
        expanded.push_back(d);
        for (py::object& port : decoration_of(d).expand(py::reinterpret_borrow<py::object>(tracker)))
            expanded.push_back(std::move(port));
    }
    return expanded;
}

// The output names are read into a set once: a lookup per decoration in the host list
// would cost the length of the list each.
std::unordered_set<std::string> wanted_names(py::handle output_names) {
    std::unordered_set<std::string> wanted;
    for (py::handle name : output_names)
        if (py::isinstance<py::str>(name)) wanted.insert(name.cast<std::string>());
    return wanted;
}

void build(py::handle self, py::object pb_nodes, py::object output_ops_name, py::object tracker) {
    OpsGraph& built = self.cast<OpsGraph&>();
    py::setattr(self, "_pb_nodes", pb_nodes);
    py::setattr(self, "_output_ops_name", output_ops_name);

    std::vector<py::object> nodes;
    std::vector<std::string> names;
    for (py::handle node : pb_nodes) {
        nodes.push_back(py::reinterpret_borrow<py::object>(node));
        names.push_back(node_name(node));
    }
    check_unique_names(names);
    Graph graph = create(nodes, names, tracker);
    built.made.keep(graph);
    connect_by_name(links_of(graph));
    for (const py::object& d : graph) decoration_of(d).hold_links();
    graph = expand(graph, tracker);
    built.made.keep(graph);
    mark_used(links_of(graph), wanted_names(output_ops_name));
    const std::vector<LinkNode*> kept = prune_unused(links_of(graph));
    for (const py::object& d : graph) decoration_of(d).hold_links();

    std::vector<ir::Operator*> ops;
    py::list decorations;
    for (LinkNode* d : kept) {
        d->link_operator();
        ops.push_back(d->op);
        decorations.append(decoration_of(d).host());
    }
    py::list ordered;
    for (ir::Operator* op : operators_in_order(ops)) ordered.append(host_of(*op));
    py::setattr(self, "_vx_graph", decorations);
    py::setattr(self, "_graph", ordered);
}

}  // namespace

void bind_ops_graph(py::module_& m) {
    py::class_<OpsGraph> cls(m, "VXOpsGraph", py::dynamic_attr());
    cls.def(py::init<>());
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object pb_nodes, py::object output_ops_name, py::object reference_tracker) {
            raw_init(self);
            build(self, pb_nodes, output_ops_name, reference_tracker);
        },
        py::name("__init__"), py::is_method(cls), py::arg("pb_nodes"), py::arg("output_ops_name"),
        py::arg("reference_tracker"));
    cls.def_property_readonly("ops", [](py::object self) { return self.attr("_graph"); });
}

}  // namespace npu::graphdef_builder
