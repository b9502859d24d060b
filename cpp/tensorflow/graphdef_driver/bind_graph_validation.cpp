// Reads the host's GraphDef into the typed copy that graph_validation.cpp checks, and
// asks the operation factory and the operations' signatures (TensorFlow's, as the package
// ships them) about its types.
#include "bind_graph_validation.hpp"

#include "host/content_store_host.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "host/huge_pages_host.hpp"
#include "compile_exit.hpp"
#include "bind_module_names.hpp"
#include "graph_validation.hpp"
#include "bind_loader.hpp"
#include "pipeline/driver_passes/type_refusals.hpp"

namespace npu::graphdef_driver {
namespace {

using namespace validation;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

ShapeDecl read_shape(const std::string& attr, py::handle shape) {
    ShapeDecl s;
    s.attr = attr;
    s.unknown_rank = truthy(shape.attr("unknown_rank"));
    for (py::handle d : shape.attr("dim")) s.dims.push_back(d.attr("size").cast<int64_t>());
    return s;
}

TensorDecl read_tensor(const std::string& attr, py::handle tensor) {
    TensorDecl t;
    t.attr = attr;
    t.dtype = tensor.attr("dtype").cast<int>();
    t.shape = read_shape(attr, tensor.attr("tensor_shape"));
    {
        HugePageBlocks huge;  // the protobuf library copies a content it holds out only for its length
        t.content_bytes = static_cast<int64_t>(content_size(tensor.attr("tensor_content")));
    }
    if (const char* field = dtype_value_field(t.dtype)) t.typed_values = static_cast<int64_t>(py::len(tensor.attr(field)));
    return t;
}

GraphNode read_node(py::handle node) {
    GraphNode n;
    n.name = str_of(node.attr("name"));
    n.op = str_of(node.attr("op"));
    for (py::handle i : node.attr("input")) n.inputs.push_back(str_of(i));
    std::vector<std::pair<std::string, py::object>> attrs;
    for (py::handle item : node.attr("attr").attr("items")())
        attrs.emplace_back(str_of(item[py::int_(0)]), py::reinterpret_borrow<py::object>(item[py::int_(1)]));
    std::sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : attrs) {
        AttrDecl a;
        a.name = key;
        py::object kind = value.attr("WhichOneof")("value");
        a.kind = kind.is_none() ? "" : str_of(kind);
        if (a.kind == "type") {
            a.types.push_back(value.attr("type").cast<int>());
        } else if (a.kind == "i") {
            a.i = value.attr("i").cast<int64_t>();
        } else if (a.kind == "s") {
            a.s = value.attr("s").cast<std::string>();  // bytes, in whatever encoding the file holds
        } else if (a.kind == "shape") {
            n.shapes.push_back(read_shape(key, value.attr("shape")));
        } else if (a.kind == "tensor") {
            n.tensors.push_back(read_tensor(key, value.attr("tensor")));
        } else if (a.kind == "list") {
            py::object list = value.attr("list");
            for (py::handle t : list.attr("type")) a.types.push_back(t.cast<int>());
            for (py::handle v : list.attr("i")) a.ints.push_back(v.cast<int64_t>());
            for (const char* field : {"i", "s", "f", "b", "type", "shape", "tensor", "func"})
                if (py::len(list.attr(field)) > 0) a.list_field = a.list_field.empty() ? field : "several";
            size_t k = 0;
            for (py::handle s : list.attr("shape")) n.shapes.push_back(read_shape(key + "[" + std::to_string(k++) + "]", s));
            k = 0;
            for (py::handle t : list.attr("tensor")) n.tensors.push_back(read_tensor(key + "[" + std::to_string(k++) + "]", t));
        }
        n.attrs.push_back(std::move(a));
    }
    return n;
}

std::vector<ArgSignature> read_args(py::handle args) {
    std::vector<ArgSignature> out;
    for (py::handle a : args) {
        ArgSignature s;
        s.type = a.attr("type").cast<int>();
        s.type_attr = str_of(a.attr("type_attr"));
        s.number_attr = str_of(a.attr("number_attr"));
        s.type_list_attr = str_of(a.attr("type_list_attr"));
        s.single = s.number_attr.empty() && s.type_list_attr.empty();
        out.push_back(std::move(s));
    }
    return out;
}

OpSignature read_signature(py::handle op_def) {
    OpSignature sig;
    sig.inputs = read_args(op_def.attr("input_arg"));
    sig.outputs = read_args(op_def.attr("output_arg"));
    for (py::handle a : op_def.attr("attr")) {
        AttrSignature s;
        s.name = str_of(a.attr("name"));
        s.kind = str_of(a.attr("type"));
        s.required = !truthy(a.attr("HasField")("default_value"));
        s.has_minimum = truthy(a.attr("has_minimum"));
        s.minimum = a.attr("minimum").cast<int64_t>();
        if (truthy(a.attr("HasField")("allowed_values"))) {
            py::object allowed = a.attr("allowed_values").attr("list");
            for (py::handle v : allowed.attr("s")) s.allowed_strings.push_back(v.cast<std::string>());
            for (py::handle t : allowed.attr("type")) s.allowed_types.push_back(t.cast<int>());
        }
        sig.attrs.push_back(std::move(s));
    }
    return sig;
}

// Writes the NoOp and IdentityN removals back: `nodes` are the graph's nodes in order without them.
void write_back(py::handle graph_def, const std::vector<GraphNode>& nodes) {
    py::object proto_nodes = graph_def.attr("node");
    size_t k = nodes.size();
    for (ssize_t i = static_cast<ssize_t>(py::len(proto_nodes)) - 1; i >= 0; --i) {
        py::object node = proto_nodes[py::int_(i)];
        // the nodes dropped are the ones `nodes` no longer holds, in order
        if (k == 0 || nodes[k - 1].name != str_of(node.attr("name"))) {
            proto_nodes.attr("__delitem__")(i);
            continue;
        }
        py::list inputs;
        for (const std::string& input : nodes[--k].inputs) inputs.append(py::str(input));
        node.attr("ClearField")("input");
        node.attr("input").attr("extend")(inputs);
    }
}

// Gives every node the default-valued attributes its signature has and it lacks (many
// exporters strip them), with TensorFlow's defaults, so the operators read what
// TensorFlow runs.
void fill_default_attributes(py::handle graph_def, const std::map<std::string, py::object>& op_defs) {
    for (py::handle node : graph_def.attr("node")) {
        const auto found = op_defs.find(str_of(node.attr("op")));
        if (found == op_defs.end()) continue;
        py::object attrs = node.attr("attr");
        for (py::handle a : found->second.attr("attr")) {
            if (!truthy(a.attr("HasField")("default_value"))) continue;
            py::object key = a.attr("name");
            if (PySequence_Contains(attrs.ptr(), key.ptr()) == 1) continue;
            attrs[key].attr("CopyFrom")(a.attr("default_value"));
        }
    }
}

}  // namespace

ModelFile read_model(const std::string& path, bool with_md5) {
    try {
        py::tuple read = name("read_graph_def")(path, py::arg("md5") = with_md5, py::arg("hold_contents") = true);
        ModelFile file;
        file.graph_def = read[0];
        file.md5 = read[1];
        return file;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) throw CompileExit("[ERROR] PB_FILE can't be found: " + path);
        py::object decode_error = import("google.protobuf.message").attr("DecodeError");
        if (!e.matches(decode_error)) throw;
        fail("[ERROR] PB_FILE is not a frozen graph: " + path + " (" + first_line(str_of(e.value())) + ")");
    }
}

namespace {

// Folds, over `graph_def` in place, the nodes the constant arithmetic computes from
// constants alone; whether any folded.
bool fold_constant_arithmetic(py::handle graph_def, bool while_loops) {
    py::object typed = name("RewriteGraph")(graph_def, py::arg("while_loops") = while_loops);
    if (!truthy(typed.attr("fold_constant_arithmetic")())) return false;
    typed.attr("take_graph_def")();
    return true;
}

}  // namespace

void validate_graph_def(py::handle graph_def, py::handle types, const std::string& loop_target, bool softmax_remedy,
                        bool while_loops) {
    graph_def.attr("ClearField")("library");
    std::vector<GraphNode> nodes;
    for (py::handle node : graph_def.attr("node")) nodes.push_back(read_node(node));
    check_structure(nodes);
    // A cycle through control inputs on a NoOp or an IdentityN is one TensorFlow refuses:
    // looked for before their removal would break it.
    check_acyclic(nodes, loop_target, while_loops);
    const bool without_no_ops = drop_no_ops(nodes);
    if (drop_identity_n(nodes) || without_no_ops) write_back(graph_def, nodes);

    py::object factory = types.is_none() ? name("OpsFactory") : py::reinterpret_borrow<py::object>(types);
    py::object registry = import("npu_compiler.platform.op_defs");
    std::map<std::string, OpSignature> signatures;
    std::map<std::string, py::object> op_defs;
    auto supported = [&](const std::string& op) {
        if (factory.attr("get_op_by_type")(op).is_none()) return false;
        py::object op_def = registry.attr("op_def")(op);
        if (op_def.is_none()) return false;
        signatures.emplace(op, read_signature(op_def));
        op_defs.emplace(op, op_def);
        return true;
    };
    std::vector<std::string> unsupported = unsupported_types(nodes, supported);
    // Nodes a frozen graph computes from constants alone (a Keras normalization's Maximum,
    // a Cast of a Const) are folded here, by the constant arithmetic, TensorFlow running
    // nothing: what remains of their types is checked. The fold reads the constants' values
    // and walks the links, so those are checked first.
    if (!unsupported.empty()) {
        check_acyclic(nodes, loop_target, while_loops);
        check_sizes(nodes);
    }
    if (!unsupported.empty() && fold_constant_arithmetic(graph_def, while_loops)) {
        nodes.clear();
        for (py::handle node : graph_def.attr("node")) nodes.push_back(read_node(node));
        unsupported = unsupported_types(nodes, supported);
    }
    if (!unsupported.empty()) {
        for (const std::string& t : unsupported) print_line("[ERROR] " + t + " is not supported!");
        std::vector<driver::NodeLinks> links;
        for (const GraphNode& n : nodes) links.push_back({n.name, n.op, n.inputs});
        driver::refuse_operation_types(driver::type_refusal_lines(links, unsupported, softmax_remedy));
    }
    check_acyclic(nodes, loop_target, while_loops);
    check_signatures(nodes, signatures);
    check_attribute_ranges(nodes);
    check_sizes(nodes);
    fill_default_attributes(graph_def, op_defs);
}

}  // namespace npu::graphdef_driver
