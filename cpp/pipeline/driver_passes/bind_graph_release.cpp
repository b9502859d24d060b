#include "bind_graph_release.hpp"

#include <vector>

#include "common/large_blocks.hpp"
#include "host/content_store_host.hpp"
#include "host/ir_host.hpp"

namespace npu::driver {
namespace {

// Clears the packed content of a Const's "value" tensor where it stands: the protobuf
// library lets the field go without copying it out, as even reading its length would. A
// content the store holds is let go there too (the operators hold their views of it).
void clear_packed_content(py::handle node) {
    if (str_of(node.attr("op")) != "Const") return;
    py::object attrs = node.attr("attr");
    py::str key("value");
    const int has = PySequence_Contains(attrs.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) return;
    py::object value = attrs[key];
    if (!value.attr("HasField")("tensor").cast<bool>()) return;
    py::object tensor = value.attr("tensor");
    drop_tensor_content(tensor);
    tensor.attr("ClearField")("tensor_content");
}

// Points the attribute map of `o` at the lighter graph's.
void move_attrs(HostOperator& o, const LighterGraph& lighter) {
    if (py::object moved = lighter.rebased(o.attrs_field())) o.set_attrs_field(moved);
}

// Every operator with a host object that `ops` or `absorbed` reach: the listed ones,
// what they absorbed (names stand beside the operators) and, through their links,
// operators the folds took out that an absorbed operator still links to.
std::vector<HostOperator*> reachable_operators(const OpList& ops, const OpList& absorbed) {
    std::vector<HostOperator*> out;
    PointerSet<const ir::Operator> seen;
    std::vector<ir::Operator*> pending;
    auto visit = [&](ir::Operator* op) {
        if (op && seen.insert(op)) pending.push_back(op);
    };
    for (const Op& o : ops) visit(&o.model());
    for (const Op& o : absorbed) visit(&o.model());
    while (!pending.empty()) {
        ir::Operator* op = pending.back();
        pending.pop_back();
        if (!op->host_object()) continue;
        HostOperator* host_op = &host_operator(*op);
        out.push_back(host_op);
        py::object inner = host_op->inner_ops_field();
        if (!inner.is_none())
            for (py::handle i : inner) visit(ir_operator_of(i));
        for (ir::Operator* linked : op->input_operators()) visit(linked);
        for (ir::Operator* linked : op->output_operators()) visit(linked);
    }
    return out;
}

}  // namespace

py::object LighterGraph::rebased(py::handle attrs) const {
    if (!release.is_none()) {
        py::object moved = release.attr("rebased")(attrs);
        return moved.is_none() ? py::object() : moved;
    }
    auto it = moved.find(attrs.ptr());
    return it == moved.end() ? py::object() : it->second;
}

LighterGraph graph_without_contents(py::handle graph_def) {
    LighterGraph out;
    if (py::hasattr(graph_def, "without_contents")) {  // the compiler's own records
        out.release = graph_def.attr("without_contents")();
        out.records = content_release_of(out.release);
        out.graph = out.release.attr("graph");
        return out;
    }
    out.graph = import("npu_compiler.platform.graphdef_support").attr("graph_shell")(graph_def);
    py::object nodes = out.graph.attr("node");
    for (py::handle node : graph_def.attr("node")) {
        clear_packed_content(node);
        py::object copy = nodes.attr("add")();
        copy.attr("CopyFrom")(node);
        // the keys are the full graph's attribute maps, alive while it is
        out.moved.emplace(node.attr("attr").ptr(), copy.attr("attr"));
    }
    return out;
}

py::object release_contents(py::handle full, const OpList& ops, const OpList& absorbed) {
    const LighterGraph lighter = graph_without_contents(full);
    for (HostOperator* o : reachable_operators(ops, absorbed)) move_attrs(*o, lighter);
    return lighter.graph;
}

py::object taken_over(py::handle graph) {
    if (graph.is_none()) fail_value("keep_graph=False compiles a loaded graph: give it as graph=");
    py::object graph_def = graph.attr("graph_def");
    if (graph_def.is_none()) fail_value("the loaded graph was given to a compile before, which took its graph_def");
    py::object own = py::type::of(graph)(py::arg("graph_def") = graph_def, py::arg("md5") = graph.attr("md5"),
                                         py::arg("input_order") = graph.attr("input_order"),
                                         py::arg("interface") = py::getattr(graph, "interface", py::none()));
    py::setattr(graph, "graph_def", py::none());
    return own;
}

void give_back_free_memory() { give_back_free_pages(); }

void lay_out_weights(ir::CompileGraph& g, const passes::Settings& s, bool keeps_graph, passes::FailureNote* note) {
    if (keeps_graph) {
        passes::lay_out_weights(g, s, note);
        return;
    }
    passes::lay_out_weights(g, s, note, s.verbose ? passes::LayoutRelease::SourceValues : passes::LayoutRelease::FloatValues);
    give_back_free_memory();
}

void drop_unlaid_values(const OpList& ops) {
    for (const Op& o : ops) o.model().drop_unlaid_values();
}

}  // namespace npu::driver
