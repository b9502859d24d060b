// The TorchScript graph as the PyTorch driver's passes read it, where a refused node stands
// in the user's module, and the host's side of the refusal collection.
#include "bind_torch_nodes.hpp"

#include <utility>

#include "host/torchscript_node_host.hpp"
#include "input_shape_check.hpp"

namespace npu::torch_driver {

// Reads a TorchScript graph through its Python objects and turns the nodes the driver cannot take
// into refusals worded for the user. Graph walks yield the nodes, the kind check sorts them,
// place_of finds where each stands in the user's module, and the refusal helpers store, print or
// throw the outcome. The steps share state on the Compile: failed_node is the node a failure gets
// placed at, refused_nodes holds collected errors by index, and the call paths are cached for one
// graph at a time. Refusals have to be collected before refuse_all, which ends the compile by
// throwing.
py::module_ layers() { return import("npu_compiler.v150.torch_layers"); }
py::object ops_factory() { return layers().attr("OpsFactory"); }
py::object npu_factory() { return layers().attr("NpuOpsFactory"); }
py::module_ torch_utils() { return import("npu_compiler.v120.torch_utils"); }

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string debug_name(py::handle value) { return text(value.attr("debugName")()); }
std::vector<std::string> debug_names(py::handle values) {
    std::vector<std::string> names;
    for (py::handle v : values) names.push_back(debug_name(v));
    return names;
}
std::string kind_of(py::handle node) { return node_kind(node); }
py::list inputs_of(py::handle node) { return node_inputs(node); }
py::list outputs_of(py::handle node) { return node_outputs(node); }
// Top-level nodes only; nodes inside the blocks of an `if` or loop are reached through
// every_graph_node.
py::list nodes_of(const Compile& c) { return py::list(c.field("graph").attr("nodes")()); }
const std::string& op_name(py::handle op) { return ir_operator(op).name_; }

bool is_module_graph(py::handle graph) {
    py::list values(graph.attr("inputs")());
    // The length is tested first because values[0] on a graph without inputs would raise.
    return py::len(values) > 0 &&
           py::isinstance(values[0].attr("type")(), import("torch").attr("_C").attr("ClassType"));
}

// Appends to `out` without clearing it. An `if` whose two blocks hold A and B gives if, A, B;
// note_refused_kinds relies on the outer node coming first.
void all_nodes(py::handle block_nodes, std::vector<py::object>& out) {
    for (py::handle node : block_nodes) {
        out.push_back(py::reinterpret_borrow<py::object>(node));
        // an aten operator owns no blocks (and each walk of a node's blocks ends in an
        // exception inside torch's binding)
        if (kind_of(node).rfind("aten::", 0) == 0) continue;
        for (py::handle block : node.attr("blocks")()) all_nodes(block.attr("nodes")(), out);
    }
}

std::vector<py::object> every_graph_node(const Compile& c) {
    std::vector<py::object> nodes;
    all_nodes(c.field("graph").attr("nodes")(), nodes);
    return nodes;
}

// emplace keeps the first entry and reports false when the name is taken, so a duplicate stops the
// compile instead of silently hiding an operator.
std::unordered_map<std::string, py::object> by_name(py::handle ops) {
    std::unordered_map<std::string, py::object> out;
    for (py::handle op : ops)
        if (!out.emplace(op_name(op), py::reinterpret_borrow<py::object>(op)).second)
            fail("[BUG] two operators are named " + op_name(op));
    return out;
}

py::list real_names(const Compile& c, const std::string& name) {
    py::dict records = c.records();
    py::object record = item(records, name.c_str());
    // Only a record with one of these keys stands for other values and needs the search; any other
    // name is its own producer, returned as a one-element list so that callers can loop either
    // way.
    if (record.contains("names") || record.contains("ref_op_name"))
        return layers().attr("real_name_search")(name, records);
    py::list own;
    own.append(name);
    return own;
}

std::set<std::string> returned_names(const Compile& c) {
    std::set<std::string> out;
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")()))
        for (py::handle real : real_names(c, debug_name(value))) out.insert(text(real));
    return out;
}

py::dict model_inputs(const Compile& c, py::handle graph) {
    py::list values(graph.attr("inputs")());
    // The module object is not an input the user configures. For graph inputs (self, x, y) the
    // length is 3 and count is 2, so the name loop below starts at index 1 and collects x and y.
    const size_t count = py::len(values) - (is_module_graph(graph) ? 1 : 0);
    py::list pairs;
    if (truthy_setting(c.settings().input_ops)) pairs = py::list(c.settings().input_ops.attr("items")());
    if (pairs.size() != count) {
        std::vector<std::string> names;
        for (size_t i = py::len(values) - count; i < py::len(values); ++i)
            names.push_back(text(torch_utils().attr("argument_name")(values[i])));
        check_input_count(names, pairs.size());
    }
    return torch_utils().attr("configured_inputs")(graph, pairs);
}

std::vector<ModuleName> module_names(py::handle module) {
    std::vector<ModuleName> out;
    if (!py::hasattr(module, "named_modules")) return out;
    for (py::handle pair : module.attr("named_modules")()) {
        py::tuple named = py::reinterpret_borrow<py::tuple>(pair);
        // A scripted module's Python class is torch's wrapper, and original_name keeps the user's
        // class name; a module without that attribute gives its own class name.
        py::object type = py::getattr(named[1], "original_name", py::none());
        out.push_back({text(named[0]), type.is_none() ? text(named[1].attr("__class__").attr("__name__")) : text(type)});
    }
    return out;
}

namespace {

std::string debug_text(py::handle node, const char* method) { return node_debug_text(node, method); }

// The module hierarchy of `node` (first output `value`) of the compile's graph as loaded: its
// calls' modules by the attribute chains that reached them; torch's own where none is known.
std::string call_path_of(const Compile& c, py::handle node, const std::string& value) {
    const std::string own = debug_text(node, "getModuleHierarchy");
    if (own.empty()) return own;
    py::object graph = c.field("graph");
    if (graph.is_none()) return own;
    // Compared by identity, so replacing the compile's graph object triggers a new computation.
    // The graph and an empty dict are stored before the try, so a graph that cannot be followed
    // fails once and is not retried for each node.
    if (!graph.is(c.call_paths_graph)) {
        c.call_paths_graph = graph;
        c.call_paths = py::dict();
        try {
            c.call_paths = import("npu_compiler.v120.torch_rewrite").attr("module_hierarchies")(graph);
        } catch (py::error_already_set&) {  // a graph whose calls cannot be followed: torch's own
        }
    }
    return c.call_paths.contains(py::str(value)) ? text(c.call_paths[py::str(value)]) : own;
}

}  // namespace

// By the hierarchy torch keeps with the node or, in a graph the optimiser rewrote, the one
// carried for it, named as named_modules() names it; and the first line of the user's
// source in its recorded source range.
NodePlace place_of(const Compile& c, py::handle node) {
    py::list outs = outputs_of(node);
    const std::string value = py::len(outs) ? debug_name(outs[0]) : std::string();
    std::string hierarchy;
    // A hierarchy carried for a rewritten node wins over what the graph says; the lookup key is
    // the name of the node's first output.
    if (c.hierarchies.contains(py::str(value))) hierarchy = text(c.hierarchies[py::str(value)]);
    else hierarchy = call_path_of(c, node, value);
    py::object module = c.field("script_module");
    // Once the compile holds no script_module, the names in released_module_names take its place,
    // so nodes can still be located.
    const std::vector<ModuleName> names = module.is_none() ? c.released_module_names : module_names(module);
    return {kind_of(node), value, module_path_of(hierarchy, names), source_of(debug_text(node, "sourceRange")),
            module_type_of(hierarchy)};
}

bool truthy_setting(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    // A negative result means the object's own truth test raised; the Python error is pending and
    // is passed on as a C++ exception.
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

Settings Settings::read() {
    py::object cfg = config();
    Settings s;
    // Fills the base-class part with the settings common to the driver; the assignments after it
    // add the fields of this front end.
    static_cast<passes::Settings&>(s) = driver::read_settings(cfg);
    s.model_path = text(import("os.path").attr("join")(cfg.attr("CONFIG_DIR"), cfg.attr("MODEL_FILE")));
    s.input_ops = cfg.attr("INPUT_OPS");
    s.channel_last = cfg.attr("CHANNEL_LAST_INPUTS");
    s.fuse_bn = truthy_setting(cfg.attr("FUSE_BN"));
    s.compress = truthy_setting(cfg.attr("COMPRESS"));
    s.decompose_gru = truthy_setting(cfg.attr("DECOMPOSE_GRU"));
    s.max_cache_size = cfg.attr("MAX_CACHE_SIZE");
    s.split_cmd = cfg.attr("SPLIT_CMD");
    s.feats_file = cfg.attr("IN_FEATS_FILE");
    s.debug_info_enable = cfg.attr("DEBUG_INFO_ENABLE");
    s.npu_unit = cfg.attr("NPU_UNIT");
    return s;
}

// ---- node kinds

std::set<std::string> unbuilt_kinds() {
    std::set<std::string> unbuilt;
    for (py::handle kind : layers().attr("_UNBUILT_NODE_KINDS")) unbuilt.insert(text(kind));
    return unbuilt;
}

KindCheck kind_check(const std::set<std::string>& rewritten) {
    std::set<std::string> known;
    for (py::handle kind : ops_factory().attr("TORCH_ATEN_OPS_MAP")) known.insert(text(kind));
    return KindCheck(std::move(known), unbuilt_kinds(), rewritten);
}

std::vector<std::string> kind_lines(const Compile& c, const std::set<std::string>& rewritten) {
    const KindCheck check = kind_check(rewritten);
    const std::vector<py::object> nodes = every_graph_node(c);
    // places and refusals run in parallel: entry k of both describes the same node, so they must
    // be pushed together.
    std::vector<NodePlace> places;
    std::vector<KindRefusal> refusals;
    for (const py::object& node : nodes) {
        const KindRefusal why = check.of(kind_of(node));
        if (why == KindRefusal::none) continue;
        places.push_back(place_of(c, node));
        refusals.push_back(why);
    }
    return places.empty() ? std::vector<std::string>{} : kind_refusal_lines(places, refusals);
}

void check_kinds(const Compile& c, const std::set<std::string>& rewritten) {
    std::vector<std::string> lines = kind_lines(c, rewritten);
    // The test is needed because refuse takes the last line and cannot be given an empty vector.
    if (!lines.empty()) refuse(std::move(lines));
}

std::set<std::string> rewritten_kinds(const Compile& c) {
    return rewritten_kinds(c.settings().fuse_bn, c.settings().decompose_gru);
}

// ---- where a failure stands

namespace {

// The node `op` was converted from: the one the converters recorded, else (an operator the
// fusion patterns made of several) the node whose first output gives its name; none when
// neither is known.
py::object node_of_operator(const Compile& c, const ir::Operator& op) {
    // Recorded nodes are found by the operator's address. The fallback scans top-level nodes
    // alone, so a node inside a block is found only if it was recorded.
    if (const py::object* node = c.node_of.find(&op)) return *node;
    for (py::handle node : nodes_of(c)) {
        py::list outs = outputs_of(node);
        if (py::len(outs) && debug_name(outs[0]) == op.name_) return py::reinterpret_borrow<py::object>(node);
    }
    return py::none();
}

// The user's node a layout permute the driver inserted serves: the node of its first
// consumer known, else its producer's (none: none known).
py::object node_served(const Compile& c, const ir::Operator& permute) {
    for (const std::vector<ir::Operator*>& side : {permute.output_operators(), permute.input_operators()})
        for (const ir::Operator* op : side) {
            py::object node = node_of_operator(c, *op);
            if (!node.is_none()) return node;
        }
    return py::none();
}

}  // namespace

void PlaceNote::failed_at(ir::Operator& op) {
    py::object node = node_of_operator(c_, op);
    // A permute is tried under its own node first; its neighbours count only when that finds
    // nothing.
    if (node.is_none() && op.type_ == "Permute") node = node_served(c_, op);
    if (!node.is_none()) c_.failed_node = node;
    else driver::NodeNote().failed_at(op);
}

void place_refusal(const Compile& c, py::error_already_set& e) {
    // Without a failed node there is no place to add, and an error that is not a refusal keeps its
    // message unchanged.
    if (c.failed_node.is_none() || message_kind(e) != MessageKind::refusal) return;
    if (py::hasattr(e.value(), "names_its_node")) return;  // its one line names the node and its place
    // after the lines the refusal carries itself (advice on what to change), the node's place
    py::list lines;
    if (py::hasattr(e.value(), "place_lines"))
        for (py::handle line : e.value().attr("place_lines")) lines.append(line);
    lines.append(py::str(node_place_line(place_of(c, c.failed_node))));
    py::setattr(e.value(), "place_lines", lines);
}

// ---- refusals

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) print_line(line);
}

// Needs at least one line. For {a, b, c} it prints a and b, then throws CompileExit with c.
void refuse(std::vector<std::string> lines) {
    const std::string last = lines.back();
    lines.pop_back();
    print_lines(lines);
    throw CompileExit(last);
}

bool is_refusal(const py::error_already_set& e) { return message_kind(e) == MessageKind::refusal; }

void collect_refusal(Compile& c, size_t at, py::handle node, const py::error_already_set& error) {
    // The id is the index the error is about to take: with two stored it is 2. Noting must
    // therefore precede the push, and entries must keep their positions, since lines_of looks them
    // up by id.
    c.refusals.note_node(at, c.refused_nodes.size());
    c.refused_nodes.push_back({py::reinterpret_borrow<py::object>(node), error});
}

void collect_line_refusal(Compile& c, size_t at, py::handle node, const std::string& line) {
    PyErr_SetString(PyExc_AssertionError, line.c_str());
    // Constructing error_already_set takes over the pending Python error, so an exception object
    // exists without having been thrown.
    py::error_already_set refusal;
    py::setattr(refusal.value(), "names_its_node", py::bool_(true));
    // place_refusal returns early for an error marked names_its_node, so the empty list is what
    // placed_lines later reads.
    py::setattr(refusal.value(), "place_lines", py::list());
    collect_refusal(c, at, node, refusal);
}

bool note_refused_kinds(Compile& c, const KindCheck& check, py::handle node, size_t at) {
    py::list here;
    here.append(node);
    std::vector<py::object> nodes;
    all_nodes(here, nodes);
    bool refused = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const KindRefusal why = check.of(kind_of(nodes[i]));
        if (why == KindRefusal::none) continue;
        // Index 0 is `node` itself. An accepted `if` with a refused node in its block is noted,
        // yet the result is false.
        refused = refused || i == 0;
        c.refusals.note_kind(place_of(c, nodes[i]), why, at);
    }
    return refused;
}

namespace {

// The lines of one node's refusal, placed at its node.
std::vector<std::string> placed_lines(Compile& c, NodeRefusal& r) {
    c.failed_node = r.node;
    place_refusal(c, r.error);
    // Cleared so that a later failure is not placed at this node.
    c.failed_node = py::none();
    std::vector<std::string> places;
    for (py::handle line : r.error.value().attr("place_lines")) places.push_back(text(line));
    return refusal_lines(text(r.error.value()), places);
}

RefusalLinesOf lines_of(Compile& c) {
    // Holds the compile by reference, so the function must not outlive it.
    return [&c](size_t id) { return placed_lines(c, c.refused_nodes.at(id)); };
}

}  // namespace

void print_refusals_before(Compile& c, py::handle node) {
    if (c.refusals.has_nodes() || c.kinds_refused) print_lines(c.refusals.lines(lines_of(c)));
    // Set after the printing, because placed_lines resets failed_node to none for each refusal it
    // words.
    c.failed_node = py::reinterpret_borrow<py::object>(node);
}

void refuse_all(Compile& c) {
    RefusalEnding end = c.refusals.ending(c.kinds_refused, lines_of(c));
    print_lines(end.printed);
    // Either the ending supplies an exit line, or `raised` must hold the id of the error to throw;
    // it is dereferenced only in the second case.
    if (end.exit_line) throw CompileExit(*end.exit_line);
    NodeRefusal last = c.refused_nodes.at(*end.raised);
    // Wording the earlier refusals cleared failed_node, so it is set again for whoever catches the
    // error to place it.
    c.failed_node = last.node;
    throw last.error;
}

}  // namespace npu::torch_driver
