// The checks of a model's node list against the operator table and the configured inputs.
#include <algorithm>
#include <set>

#include "attribute_rules.hpp"
#include "bind_driver_passes.hpp"
#include "element_types.hpp"
#include "exact_outputs.hpp"
#include "ir/graph_records.hpp"
#include "host/node_records_host.hpp"
#include "type_refusals.hpp"

namespace npu::driver {
namespace {

// The type attributes the element-type checks read (element_types.hpp, exact_outputs.hpp),
// copied out of each node alone (a Const's tensor stays in place).
const std::vector<std::string> TYPE_KEYS = {"T", "dtype", "SrcT", "DstT", "out_idx", "out_type"};

// ['a', 'b']: the names as the host writes a list of texts.
std::string name_list(const std::vector<py::object>& names) {
    py::list l;
    for (const py::object& n : names) l.append(n);
    return repr_of(l);
}

// The names of `a` that are not in `b`, each once, in the order of `a`.
std::vector<py::object> names_missing(const std::vector<py::object>& a, const std::vector<py::object>& b) {
    std::vector<py::object> out;
    for (const py::object& x : a) {
        bool found = false;
        for (const py::object& y : b) found = found || x.equal(y);
        for (const py::object& y : out) found = found || x.equal(y);
        if (!found) out.push_back(x);
    }
    return out;
}

// The types of `nodes` without an operator class, each once in graph order, each printed
// as "[ERROR] <type> is not supported!".
std::vector<std::string> report_unsupported_types(py::handle nodes, py::handle ops_factory) {
    py::object get_op_by_type = ops_factory.attr("get_op_by_type");
    std::vector<std::string> unsupported;
    std::set<std::string> seen, supported;  // each type asked of the factory once
    auto check = [&](const std::string& t, auto host_type) {
        if (supported.count(t) || seen.count(t)) return;
        if (!get_op_by_type(host_type()).is_none()) {
            supported.insert(t);
            return;
        }
        seen.insert(t);
        unsupported.push_back(t);
    };
    if (const auto* records = node_records_of(nodes)) {
        // the compiler's own graph: its records read in place
        for (const graphdef::NodeRecord& node : *records) check(node.op, [&node] { return py::str(node.op); });
    } else {
        for (py::handle node : nodes) {
            py::object op_type = node.attr("op");
            check(str_of(op_type), [&op_type] { return op_type; });
        }
    }
    for (const std::string& t : unsupported) print_line("[ERROR] " + t + " is not supported!");
    return unsupported;
}

}  // namespace

std::vector<NodeLinks> node_links(py::handle nodes) {
    std::vector<NodeLinks> out;
    if (const auto* records = node_records_of(nodes)) {
        for (const graphdef::NodeRecord& node : *records) out.push_back({node.name, node.op, node.inputs});
        return out;
    }
    for (py::handle node : nodes) {
        NodeLinks n{str_of(node.attr("name")), str_of(node.attr("op")), {}};
        for (py::handle input : py::getattr(node, "input", py::tuple())) n.inputs.push_back(str_of(input));
        out.push_back(std::move(n));
    }
    return out;
}

bool check_operation_types(py::handle nodes, py::handle ops_factory) {
    return report_unsupported_types(nodes, ops_factory).empty();
}

void require_operation_types(py::handle nodes, py::handle ops_factory) {
    const std::vector<std::string> unsupported = report_unsupported_types(nodes, ops_factory);
    if (!unsupported.empty()) refuse_operation_types(type_refusal_lines(node_links(nodes), unsupported));
    require_computed_attributes(nodes);
    require_computed_types(nodes);
}

void require_computed_attributes(py::handle nodes) {
    // the attributes of a node of a type no rule concerns are never read
    auto check = [](const std::string& name, const std::string& op, std::string_view bytes) {
        if (auto refusal = attribute_refusal(name, op, graphdef::node_attributes(bytes))) fail(*refusal);
    };
    if (const auto* records = node_records_of(nodes)) {
        for (const graphdef::NodeRecord& node : *records)
            if (restricted_type(node.op)) check(node.name, node.op, *node.bytes);
        return;
    }
    for (py::handle node : nodes) {
        const std::string op = str_of(node.attr("op"));
        if (!restricted_type(op)) continue;
        // a host's node list of plain records (no NodeDef) carries no attributes to check
        const std::optional<std::string> bytes = host_node_bytes(node);
        if (bytes) check(str_of(node.attr("name")), op, *bytes);
    }
}

void require_computed_types(py::handle nodes) {
    std::vector<TypedNode> typed;
    std::vector<NodeInputs> host_inputs;  // the inputs of a host's nodes, held while they are read
    if (const auto* records = node_records_of(nodes)) {
        // a graph with no node that could be refused is done by its records' element types
        auto candidate = [](const graphdef::NodeRecord& n) {
            return type_refusal_candidate(n.op, n.inputs.size() > 0, n.data_types);
        };
        if (std::none_of(records->begin(), records->end(), candidate)) return;
        typed.reserve(records->size());
        for (const graphdef::NodeRecord& node : *records)
            typed.push_back({node.name, node.op, &node.inputs, graphdef::node_attributes(*node.bytes, TYPE_KEYS)});
    } else {
        const py::ssize_t count = py::len(nodes);
        host_inputs.reserve(static_cast<size_t>(count));
        for (py::handle node : nodes) {
            const std::optional<std::string> bytes = host_node_bytes(node);
            if (!bytes) return;  // plain records carry no element types to check
            std::vector<std::string> inputs;
            for (py::handle input : py::getattr(node, "input", py::tuple())) inputs.push_back(str_of(input));
            host_inputs.emplace_back(std::move(inputs));
            typed.push_back({str_of(node.attr("name")), str_of(node.attr("op")), &host_inputs.back(),
                             graphdef::node_attributes(*bytes, TYPE_KEYS)});
        }
    }
    if (auto refusal = run_time_type_refusal(typed)) fail(*refusal);
}

void require_exact_outputs(const OpList& outputs, py::handle nodes) {
    const auto* records = node_records_of(nodes);
    if (!records) return;  // a host's node list: the compiler's own graph alone is read here
    for (const Op& o : outputs) {
        if (!op::content_prepared(o)) continue;  // computed by the commands: a real type, or refused
        const std::string output = op::name(o);
        auto node = std::find_if(records->begin(), records->end(),
                                 [&](const graphdef::NodeRecord& n) { return n.name == output; });
        if (node == records->end()) continue;
        const auto type = output_element_type(node->op, graphdef::node_attributes(*node->bytes, TYPE_KEYS));
        if (!type || !integer_type(*type)) continue;
        py::object flat = import("numpy").attr("asarray")(o.model().value(), "float64").attr("ravel")();
        const auto values = flat.attr("tolist")().cast<std::vector<double>>();
        if (auto refusal = inexact_output_refusal(output, node->op, *type, values)) fail(*refusal);
    }
}

bool check_graph_inputs(py::handle nodes, py::handle input_ops) {
    std::vector<py::object> expected, configured = host_items(input_ops);
    for (py::handle node : nodes)
        if (str_of(node.attr("op")) == "Placeholder") expected.push_back(node.attr("name"));
    const std::vector<py::object> not_configured = names_missing(expected, configured);
    const std::vector<py::object> not_in_graph = names_missing(configured, expected);
    if (!not_configured.empty())
        print_line("[ERROR] config INPUT_OPS error, expected input ops " + name_list(not_configured) +
                   " are not in config file.");
    if (!not_in_graph.empty())
        print_line("[ERROR] config INPUT_OPS error, input ops " + name_list(not_in_graph) +
                   " in config file are not in pb file.");
    return not_configured.empty() && not_in_graph.empty();
}

}  // namespace npu::driver
