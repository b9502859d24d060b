// Reads the host's GraphDef into the typed copy that graph_validation.cpp checks, and
// asks the operation factory and the operations' signatures (TensorFlow's, as the package
// ships them) about its types.
#include "bind_graph_validation.hpp"

#include "host/content_store_host.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/huge_pages_host.hpp"
#include "host/node_records_host.hpp"
#include "common/errors.hpp"
#include "bind_module_names.hpp"
#include "graph_validation.hpp"
#include "node_reading.hpp"
#include "bind_loader.hpp"
#include "pipeline/driver_passes/bind_driver_passes.hpp"
#include "pipeline/driver_passes/type_refusals.hpp"

namespace npu::graphdef_driver {
namespace {

using namespace validation;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

constexpr const char* NODE_WHAT = "[BUG] a NodeDef the input check reads is no whole message";

// The node as the check reads it, from its wire form.
GraphNode read_node(py::handle node) {
    py::bytes bytes;
    {
        HugePageBlocks huge;  // a node holding its content inline is copied whole
        bytes = node.attr("SerializeToString")();
    }
    auto [data, size] = bytes_of(bytes);
    return read_graph_node({data, size}, &content_store(), NODE_WHAT);
}

// The graph's nodes as the check reads them: in the records' bytes of the compiler's own
// graph where it is one (no host object per node), else each host node's wire form.
std::vector<GraphNode> read_nodes(py::handle graph_def) {
    std::vector<GraphNode> nodes;
    py::object listed = graph_def.attr("node");
    if (const std::vector<graphdef::NodeRecord>* records = node_records_of(listed)) {
        nodes.reserve(records->size());
        for (const graphdef::NodeRecord& r : *records) nodes.push_back(read_graph_node(*r.bytes, &content_store(), NODE_WHAT));
        return nodes;
    }
    for (py::handle node : listed) nodes.push_back(read_node(node));
    return nodes;
}

// The operations' signatures as the package ships them (op_defs.pb, read once), by type;
// a type the file lacks is asked of TensorFlow's registry (op_defs.registered_op_def), once,
// unless `ask_registry` is false (which answers null for it, TensorFlow not imported).
// Null for a type TensorFlow does not register.
const OpDefRecord* op_def_record(const std::string& op, bool ask_registry = true) {
    static std::map<std::string, std::string> shipped;
    static bool read = false;
    static std::map<std::string, std::optional<OpDefRecord>> records;
    auto known = records.find(op);
    if (known != records.end()) return known->second ? &*known->second : nullptr;
    py::object table = import("npu_compiler.platform.op_defs");
    if (!read) {
        const std::string path = str_of(py::str(table.attr("TABLE")));
        std::ifstream in(path, std::ios::binary);
        if (!in) fail("[BUG] the operation signatures " + path + " cannot be read");
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        shipped = op_list_entries(bytes, "[BUG] the shipped operation signatures are no OpList");
        read = true;
    }
    std::optional<OpDefRecord> record;
    auto found = shipped.find(op);
    if (found != shipped.end()) {
        record = read_op_def(found->second, "[BUG] a shipped operation signature is no OpDef");
    } else if (!ask_registry) {
        return nullptr;
    } else {
        py::object registered = table.attr("registered_op_def")(op);
        if (!registered.is_none()) {
            auto [data, size] = bytes_of(registered);
            record = read_op_def({data, size}, "[BUG] TensorFlow's operation signature is no OpDef");
        }
    }
    auto& slot = records[op] = std::move(record);
    return slot ? &*slot : nullptr;
}

// Writes the NoOp and IdentityN removals back: `nodes` are the graph's nodes in order without them.
void write_back(py::handle graph_def, const std::vector<GraphNode>& nodes) {
    std::vector<std::string> names;
    std::vector<NodeInputs> inputs;
    names.reserve(nodes.size());
    inputs.reserve(nodes.size());
    for (const GraphNode& n : nodes) {
        names.push_back(n.name);
        inputs.push_back(n.inputs);
    }
    // the compiler's own graph is edited where it stands, with no host list per node
    if (graphdef::GraphRecords* records = graph_records_of(graph_def)) return records->keep_nodes(names, std::move(inputs));
    std::vector<std::vector<std::string>> texts;
    texts.reserve(inputs.size());
    for (const NodeInputs& in : inputs) texts.push_back(in.texts());
    graph_def.attr("keep_nodes")(names, texts);
}

// Gives every node the default-valued attributes its signature has and it lacks (many
// exporters strip them), with TensorFlow's defaults, so the operators read what
// TensorFlow runs.
void fill_default_attributes(py::handle graph_def, const std::map<std::string, const OpDefRecord*>& op_defs) {
    py::dict by_op;
    for (const auto& [op, def] : op_defs) {
        py::list defaults;
        for (const auto& [key, value] : def->defaults) defaults.append(py::make_tuple(key, py::bytes(value)));
        if (!defaults.empty()) by_op[py::str(op)] = defaults;
    }
    graph_def.attr("add_missing_attributes")(by_op);
}

// The IdentityN nodes against TensorFlow's signature of IdentityN (its "T" a list of the
// inputs' types), before they are removed: the signature check of the other nodes comes
// after the removal.
void check_identity_n(const std::vector<GraphNode>& nodes) {
    const bool any = std::any_of(nodes.begin(), nodes.end(), [](const GraphNode& n) { return n.op == "IdentityN"; });
    if (!any) return;
    const OpDefRecord* op_def = op_def_record("IdentityN");
    if (!op_def) fail("[BUG] TensorFlow's registry has no signature of IdentityN");
    // The types of what each IdentityN reads, so that its "T" is held to the types they
    // give (an int32 Const read where "T" says float), as TensorFlow's import holds it.
    std::map<std::string, const GraphNode*> by_name;
    for (const GraphNode& n : nodes) by_name.emplace(n.name, &n);
    std::map<std::string, OpSignature> signatures = {{"IdentityN", op_def->signature}};
    for (const GraphNode& n : nodes) {
        if (n.op != "IdentityN") continue;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const std::string* producer = n.inputs.node(k);
            auto it = producer ? by_name.find(*producer) : by_name.end();
            if (it == by_name.end() || signatures.count(it->second->op)) continue;
            if (const OpDefRecord* read = op_def_record(it->second->op)) signatures.emplace(it->second->op, read->signature);
        }
    }
    check_signatures(nodes, signatures, [](const GraphNode& n) { return n.op == "IdentityN"; });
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
        py::object decode_error = import("npu_compiler.platform.graphdef_rewrite_core").attr("DecodeError");
        if (!e.matches(decode_error)) throw;
        fail("[ERROR] PB_FILE is not a frozen graph: " + path + " (" + first_line(str_of(e.value())) + ")");
    }
}

namespace {

// Folds, over `graph_def` (the compiler's own records) in place, the nodes the constant
// arithmetic computes from constants alone; whether any folded. The fold is the rewrite
// module's, on its typed graph, in one call (this layer does not reach its code).
bool fold_constant_arithmetic(py::handle graph_def, bool while_loops) {
    return import("npu_compiler.platform.graphdef_rewrite_core")
        .attr("fold_constant_arithmetic")(graph_def, py::arg("while_loops") = while_loops)
        .cast<bool>();
}

// Whether `outputs` names a Switch of the graph, or a node that is (through Identity nodes)
// a TensorArray access, by the names, types and inputs its records hold (true for a host's
// GraphDef, which is read whole to tell).
bool names_a_node_to_check(py::handle graph_def, const std::vector<std::string>& outputs) {
    const graphdef::GraphRecords* graph = graph_records_of(graph_def);
    if (!graph) return true;
    const std::vector<graphdef::NodeRecord>* records = &graph->nodes;
    std::unordered_map<std::string_view, const graphdef::NodeRecord*> by_name;
    by_name.reserve(records->size());
    for (const graphdef::NodeRecord& r : *records) by_name.emplace(r.name, &r);
    for (const std::string& name : outputs) {
        auto at = by_name.find(name);
        if (at != by_name.end() && at->second->op == "Switch") return true;
        for (size_t step = 0; at != by_name.end() && step <= records->size(); ++step) {
            const std::string& op = at->second->op;
            if (op.rfind("TensorArray", 0) == 0) return true;
            if (op != "Identity") break;
            std::optional<InputRef> data;
            for (const std::optional<InputRef>& ref : at->second->inputs.refs())
                if (ref && !ref->control) {
                    data = ref;
                    break;
                }
            if (!data) break;
            at = by_name.find(data->node);
        }
    }
    return false;
}

// Every node against its signature before the constant fold, as TensorFlow's import judges
// every node of the graph: the fold takes nodes away and writes those it rewires anew (an
// Identity of a folded node gains its type attribute), so what the check after it sees is
// no longer what the graph holds. A type no factory builds is judged by its shipped
// signature, where the package ships one (no TensorFlow imported for it).
void check_before_fold(const std::vector<GraphNode>& nodes, std::map<std::string, OpSignature> signatures,
                       const std::vector<std::string>& unsupported) {
    for (const std::string& op : unsupported)
        if (const OpDefRecord* shipped = op_def_record(op, /*ask_registry=*/false)) signatures.emplace(op, shipped->signature);
    check_signatures(nodes, signatures);
}

}  // namespace

void check_first_generation_outputs(py::handle graph_def, const std::vector<std::string>& outputs) {
    // only a model that names a Switch or a TensorArray's flow as an output needs its nodes
    // read for it: most name none
    if (outputs.empty() || !names_a_node_to_check(graph_def, outputs)) return;
    const std::vector<GraphNode> nodes = read_nodes(graph_def);
    validation::check_switch_outputs(nodes, outputs);
    validation::check_flow_outputs(nodes, outputs);
}

void validate_graph_def(py::handle graph_def, py::handle types, const std::string& loop_target, bool softmax_remedy,
                        bool while_loops) {
    graph_def.attr("ClearField")("library");
    std::vector<GraphNode> nodes = read_nodes(graph_def);
    check_structure(nodes);
    check_placement(nodes);
    const bool respelled = spell_inputs(nodes);
    // A cycle through control inputs on a NoOp or an IdentityN is one TensorFlow refuses:
    // looked for before their removal would break it.
    check_acyclic(nodes, loop_target, while_loops);
    check_identity_n(nodes);
    const bool without_no_ops = drop_no_ops(nodes);
    if (drop_identity_n(nodes) || without_no_ops || respelled) write_back(graph_def, nodes);

    py::object factory = types.is_none() ? name("OpsFactory") : py::reinterpret_borrow<py::object>(types);
    std::map<std::string, OpSignature> signatures;
    std::map<std::string, const OpDefRecord*> op_defs;
    auto supported = [&](const std::string& op) {
        if (factory.attr("get_op_by_type")(op).is_none()) return false;
        const OpDefRecord* op_def = op_def_record(op);
        if (!op_def) return false;
        signatures.emplace(op, op_def->signature);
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
        check_before_fold(nodes, signatures, unsupported);
    }
    if (!unsupported.empty() && fold_constant_arithmetic(graph_def, while_loops)) {
        nodes = read_nodes(graph_def);
        unsupported = unsupported_types(nodes, supported);
    }
    if (!unsupported.empty()) {
        // A node of a type no operator takes may be there for data the NPU does not compute
        // (the Cast of a uint8 image input): that is the refusal, naming the data's source.
        driver::require_computed_types(graph_def.attr("node"));
        for (const std::string& t : unsupported) print_line("[ERROR] " + t + " is not supported!");
        std::vector<driver::NodeLinks> links;
        for (const GraphNode& n : nodes) links.push_back({n.name, n.op, n.inputs});
        driver::refuse_operation_types(driver::type_refusal_lines(links, unsupported, softmax_remedy));
    }
    // No second cycle check: the graph was found acyclic before the removals, which only
    // shorten paths, and the fold only cuts a node's inputs.
    check_signatures(nodes, signatures);
    check_attribute_ranges(nodes);
    check_window_attributes(nodes);
    check_sizes(nodes);
    check_input_rules(nodes);
    fill_default_attributes(graph_def, op_defs);
}

}  // namespace npu::graphdef_driver
