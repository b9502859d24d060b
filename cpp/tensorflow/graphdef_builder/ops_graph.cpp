#include "ops_graph.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "decoration.hpp"

namespace npu::graphdef_builder {
namespace {

py::module_ builder_module() { return import("npu_compiler.v120.graphdef_builder"); }

py::object node_name(py::handle node) {
    py::object name = node.attr("name");
    if (PyBytes_Check(name.ptr())) return name.attr("decode")("utf-8");
    return name;
}

// The producer's node name of an input name: without a leading "^" and the ":port" suffix.
std::string producer_name(std::string input_name) {
    if (!input_name.empty() && input_name[0] == '^') input_name.erase(0, 1);
    const size_t colon = input_name.find(':');
    return colon == std::string::npos ? input_name : input_name.substr(0, colon);
}

// 1. One operator and one decoration per node, in node order.
py::list create(py::handle pb_nodes, py::handle reference_tracker) {
    py::module_ builder = builder_module();
    py::object factory = builder.attr("OpsFactory");
    py::object decoration_class = builder.attr("VXOpsDecoration");
    py::list graph;
    for (py::handle node : pb_nodes) {
        py::object name = node_name(node);
        py::object op_type = node.attr("op");
        py::object cls = factory.attr("get_op_by_type")(op_type);
        if (cls.is_none()) fail_type("[ERROR] " + str_of(op_type) + " is not supported!");
        py::object op = cls(name, node.attr("attr"), reference_tracker);
        graph.append(decoration_class(op, node.attr("input")));
    }
    return graph;
}

// 2. Every input name becomes a link to the last decoration of that node name.
void connect(py::list graph) {
    std::unordered_map<std::string, py::handle> by_name;  // the last decoration of each name
    for (py::handle d : graph) by_name[str_of(d.attr("name"))] = d;
    for (py::handle d : graph) {
        py::list pairs;
        for (py::handle input : d.attr("input_ops_name")) {
            const std::string raw = str_of(input);
            auto found = by_name.find(producer_name(raw));
            if (found == by_name.end())
                fail_index("[ERROR] input " + raw + " of " + str_of(d.attr("name")) + " names no node of the graph");
            py::list pair;
            pair.append(found->second);
            pair.append(input);
            pairs.append(pair);
        }
        d.attr("connect_ops")(pairs);
    }
}

// 3. Split decorations are followed by their per-port decorations.
py::list expand(py::list graph, py::handle reference_tracker) {
    py::list expanded;
    for (py::handle d : graph) {
        expanded.append(d);
        if (!d.attr("_raw_expand_factory").is_none())
            for (py::handle port : d.attr("expand_ops")(reference_tracker)) expanded.append(port);
    }
    return expanded;
}

// 4. Marks what the outputs need, from the outputs toward the inputs.
void mark_used(py::list graph, py::handle output_names) {
    std::vector<py::handle> stack;
    for (py::handle d : graph) {
        const int wanted = PySequence_Contains(output_names.ptr(), d.attr("name").ptr());
        if (wanted < 0) throw py::error_already_set();
        if (wanted) stack.push_back(d);
    }
    // Outputs are visited in graph order: reverse them onto the stack.
    std::vector<py::handle> pending(stack.rbegin(), stack.rend());
    while (!pending.empty()) {
        py::handle d = pending.back();
        pending.pop_back();
        if (py::bool_(d.attr("use"))) continue;
        d.attr("use") = py::bool_(true);
        py::list inputs = d.attr("input_ops");
        for (size_t i = inputs.size(); i-- > 0;) pending.push_back(inputs[i]);
    }
}

// 5. Drops what the outputs do not need, and the links to it.
py::list prune(py::list graph) {
    py::list kept;
    for (py::handle d : graph) {
        if (py::bool_(d.attr("use"))) {
            kept.append(d);
            continue;
        }
        for (py::handle input : d.attr("input_ops")) remove_all(input.attr("output_ops"), d);
    }
    return kept;
}

// 7. Every operator after all of its inputs; among the rest, first reached first.
py::list order(py::list ops) {
    py::list graph;
    std::unordered_set<PyObject*> placed, open;
    struct Frame {
        py::handle op;
        py::list inputs;
        size_t next;
    };
    for (py::handle root : ops) {
        std::vector<Frame> stack;
        stack.push_back({root, py::list(root.attr("input_ops")), 0});
        open.insert(root.ptr());
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.inputs.size()) {
                py::handle entry = top.inputs[top.next++];
                if (placed.count(entry.ptr())) continue;
                if (open.count(entry.ptr()))
                    fail("[ERROR] the operator graph has a cycle through " + str_of(entry.attr("name")));
                open.insert(entry.ptr());
                stack.push_back({entry, py::list(entry.attr("input_ops")), 0});
                continue;
            }
            py::handle done = top.op;
            open.erase(done.ptr());
            stack.pop_back();
            if (!placed.count(done.ptr())) {
                placed.insert(done.ptr());
                graph.append(done);
            }
        }
    }
    return graph;
}

void build(py::handle self, py::object pb_nodes, py::object output_ops_name, py::object reference_tracker) {
    py::setattr(self, "_pb_nodes", pb_nodes);
    py::setattr(self, "_vx_graph", py::list());
    py::setattr(self, "_graph", py::list());
    py::setattr(self, "_output_ops_name", output_ops_name);

    py::list vx_graph = create(pb_nodes, reference_tracker);
    py::setattr(self, "_vx_graph", vx_graph);
    connect(vx_graph);
    vx_graph = expand(vx_graph, reference_tracker);
    py::setattr(self, "_vx_graph", vx_graph);
    mark_used(vx_graph, output_ops_name);
    vx_graph = prune(vx_graph);
    py::setattr(self, "_vx_graph", vx_graph);

    py::list ops;
    for (py::handle d : vx_graph) {
        d.attr("set_raw_op")();
        ops.append(d.attr("raw_op"));
    }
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
