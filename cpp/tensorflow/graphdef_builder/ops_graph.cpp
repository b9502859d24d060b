#include "ops_graph.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/made_objects_host.hpp"
#include "decoration.hpp"

namespace npu::graphdef_builder {
namespace {

using Graph = std::vector<py::object>;  // decorations, in graph order

void unlink(py::handle d) { decoration_of(d).unlink(); }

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

// The producer's node name of an input name: without a leading "^" and the ":port" suffix.
std::string producer_name(std::string input_name) {
    if (!input_name.empty() && input_name[0] == '^') input_name.erase(0, 1);
    const size_t colon = input_name.find(':');
    return colon == std::string::npos ? input_name : input_name.substr(0, colon);
}

// 0. Two nodes of one name make every link to that name ambiguous: refused, naming it.
void check_unique_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second) fail("[ERROR] the graph has more than one node named " + name);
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

// 2. Every input name becomes a link to the decoration of that node name.
void connect(const Graph& graph) {
    std::unordered_map<std::string, py::handle> by_name;
    for (const py::object& d : graph) by_name[decoration_of(d).name] = d;
    for (const py::object& d_obj : graph) {
        Decoration& d = decoration_of(d_obj);
        std::vector<std::pair<py::object, std::string>> pairs;
        for (const std::string& input : d.input_names) {
            auto found = by_name.find(producer_name(input));
            if (found == by_name.end())
                fail_index("[ERROR] input " + input + " of " + d.name + " names no node of the graph");
            pairs.emplace_back(py::reinterpret_borrow<py::object>(found->second), input);
        }
        d.connect(pairs);
    }
}

// 3. Split decorations are followed by their per-port decorations.
Graph expand(const Graph& graph, py::handle tracker) {
    Graph expanded;
    for (const py::object& d : graph) {
        expanded.push_back(d);
        for (py::object& port : decoration_of(d).expand(py::reinterpret_borrow<py::object>(tracker)))
            expanded.push_back(std::move(port));
    }
    return expanded;
}

// 4. Marks what the outputs need, from the outputs toward the inputs, with an explicit stack.
// The output names are read into a set once: a lookup per decoration in the host list
// would cost the length of the list each.
void mark_used(const Graph& graph, py::handle output_names) {
    std::unordered_set<std::string> wanted;
    for (py::handle name : output_names)
        if (py::isinstance<py::str>(name)) wanted.insert(name.cast<std::string>());
    std::vector<Decoration*> pending;
    for (auto it = graph.rbegin(); it != graph.rend(); ++it) {  // outputs visited in graph order
        Decoration& d = decoration_of(*it);
        if (wanted.count(d.name)) pending.push_back(&d);
    }
    while (!pending.empty()) {
        Decoration* d = pending.back();
        pending.pop_back();
        if (d->use) continue;
        d->use = true;
        for (auto it = d->inputs.rbegin(); it != d->inputs.rend(); ++it) pending.push_back(&decoration_of(*it));
    }
}

// 5. Drops what the outputs do not need, and the links to it.
Graph prune(const Graph& graph) {
    Graph kept;
    for (const py::object& d_obj : graph) {
        Decoration& d = decoration_of(d_obj);
        if (d.use) {
            kept.push_back(d_obj);
            continue;
        }
        for (const py::object& input : d.inputs) {
            auto& outputs = decoration_of(input).outputs;
            std::vector<py::object> rest;
            for (py::object& o : outputs)
                if (o.ptr() != d_obj.ptr()) rest.push_back(std::move(o));
            outputs = std::move(rest);
        }
    }
    return kept;
}

// 7. Every operator after all of its inputs; among the rest, first reached first.
// Depth-first with an explicit stack, so a long chain needs no deep recursion.
py::list order(const std::vector<ops::Operator*>& ops) {
    py::list graph;
    std::unordered_set<const ops::Operator*> placed, open;
    struct Frame {
        ops::Operator* op;
        std::vector<ops::Operator*> inputs;
        size_t next;
    };
    for (ops::Operator* root : ops) {
        std::vector<Frame> stack;
        stack.push_back({root, root->inputs(), 0});
        open.insert(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.inputs.size()) {
                ops::Operator* entry = top.inputs[top.next++];
                if (placed.count(entry)) continue;
                if (open.count(entry)) fail("[ERROR] the operator graph has a cycle through " + entry->name_);
                open.insert(entry);
                stack.push_back({entry, entry->inputs(), 0});
                continue;
            }
            ops::Operator* done = top.op;
            open.erase(done);
            stack.pop_back();
            if (placed.insert(done).second) graph.append(done->host());
        }
    }
    return graph;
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
    connect(graph);
    graph = expand(graph, tracker);
    built.made.keep(graph);
    mark_used(graph, output_ops_name);
    graph = prune(graph);

    std::vector<ops::Operator*> ops;
    py::list decorations;
    for (const py::object& d : graph) {
        decoration_of(d).set_raw_op();
        ops.push_back(decoration_of(d).op);
        decorations.append(d);
    }
    py::setattr(self, "_vx_graph", decorations);
    py::setattr(self, "_graph", order(ops));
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
