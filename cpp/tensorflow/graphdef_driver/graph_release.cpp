// Once the operators are built, the compile holds the graph without its constants'
// contents: the Const operators hold those values now, and a parsed GraphDef lives in
// one block of memory that any part of it (a node's attribute map an operator keeps)
// holds whole. The lighter graph keeps every node, input and attribute, each constant's
// type and shape; the operators' attribute maps move onto its nodes, so the full graph,
// weights and all, goes as soon as the driver lets it go.
#include <unordered_map>

#include "common/ir_host.hpp"
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

// The "value" tensor of a Const that holds its elements as packed content, else None.
py::object packed_tensor(py::handle node) {
    if (str_of(node.attr("op")) != "Const") return py::none();
    py::object attrs = node.attr("attr");
    py::str key("value");
    const int has = PySequence_Contains(attrs.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) return py::none();
    py::object tensor = attrs[key].attr("tensor");
    return py::len(tensor.attr("tensor_content")) > 0 ? tensor : py::object(py::none());
}

// `node` into `copy` without its tensor's packed content.
void copy_without_content(py::handle node, py::handle tensor, py::handle copy) {
    for (const char* field : {"name", "op", "device"}) py::setattr(copy, field, node.attr(field));
    copy.attr("input").attr("extend")(node.attr("input"));
    py::object attrs = copy.attr("attr");
    for (py::handle item : node.attr("attr").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (str_of(kv[0]) != "value") attrs[kv[0]].attr("CopyFrom")(kv[1]);
    }
    py::object kept = attrs[py::str("value")].attr("tensor");
    py::setattr(kept, "dtype", tensor.attr("dtype"));
    py::setattr(kept, "version_number", tensor.attr("version_number"));
    kept.attr("tensor_shape").attr("CopyFrom")(tensor.attr("tensor_shape"));
    if (node.attr("HasField")("experimental_debug_info").cast<bool>())
        copy.attr("experimental_debug_info").attr("CopyFrom")(node.attr("experimental_debug_info"));
}

// Points the attribute map of `o`, and of what it absorbed, at the lighter graph's.
void move_attrs(HostOperator& o, const std::unordered_map<PyObject*, py::object>& moved) {
    py::object attrs = o.attrs_field();
    auto it = moved.find(attrs.ptr());
    if (it != moved.end()) o.set_attrs_field(it->second);
    py::object inner = o.inner_ops_field();
    if (inner.is_none()) return;
    for (py::handle i : inner)  // names stand beside the operators absorbed
        if (ir::Operator* absorbed = ir_operator_of(i)) move_attrs(host_operator(*absorbed), moved);
}

}  // namespace

py::object graph_without_contents(py::handle graph_def, std::unordered_map<PyObject*, py::object>* moved) {
    py::object out = name("graph_shell")(graph_def);
    py::object nodes = out.attr("node");
    for (py::handle node : graph_def.attr("node")) {
        py::object copy = nodes.attr("add")();
        py::object tensor = packed_tensor(node);
        if (tensor.is_none()) copy.attr("CopyFrom")(node);
        else copy_without_content(node, tensor, copy);
        if (moved) moved->emplace(node.attr("attr").ptr(), copy.attr("attr"));
    }
    return out;
}

void hold_graph_without_contents(Compile& c) {
    if (c.keeps_graph()) return;
    py::object full = c.graph_def();
    // The keys are the full graph's attribute maps, alive while `full` is.
    std::unordered_map<PyObject*, py::object> moved;
    py::object lighter = graph_without_contents(full, &moved);
    for (const Op& o : c.op_list()) move_attrs(o.model(), moved);
    c.hold_graph(lighter);
    moved.clear();
    full = py::none();
    // Operators the folds took out of the list are garbage in reference cycles that may
    // still hold maps of the full graph: one collection lets them, and the graph, go now.
    import("gc").attr("collect")();
}

void drop_unlaid_values(Compile& c) {
    if (c.keeps_graph()) return;
    for (const Op& o : c.op_list()) o.model().drop_unlaid_values();
}

}  // namespace npu::graphdef_driver
