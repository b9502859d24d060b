// The front-end passes of a PyTorch compile: from a traced TorchScript file to a linked,
// shaped operator list with its layout permutes and output copies. TorchScript objects
// and the operators are host objects; each pass reads them at this edge.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive_check.hpp"
#include "bind_compile.hpp"
#include "common/quiet_stderr.hpp"
#include "common/large_blocks.hpp"
#include "common/md5.hpp"
#include "host/torchscript_node_host.hpp"
#include "common/quoted_text.hpp"
#include "input_layout.hpp"
#include "model_checks.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/passes/passes.hpp"
#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_driver {
namespace {

using torch_ops::Operation;
using torch_ops::operation_of;

py::module_ layers() { return import("npu_compiler.v150.torch_layers"); }
py::object ops_factory() { return layers().attr("OpsFactory"); }
py::object npu_factory() { return layers().attr("NpuOpsFactory"); }
py::module_ torch_utils() { return import("npu_compiler.v120.torch_utils"); }

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string debug_name(py::handle value) { return text(value.attr("debugName")()); }
std::string kind_of(py::handle node) { return text(node.attr("kind")()); }
py::list inputs_of(py::handle node) { return node_inputs(node); }
py::list outputs_of(py::handle node) { return node_outputs(node); }
py::list nodes_of(const Compile& c) { return py::list(c.field("graph").attr("nodes")()); }
const std::string& op_name(py::handle op) { return ir_operator(op).name_; }

bool is_tensor(py::handle v) { return py::isinstance(v, import("torch").attr("Tensor")); }

// The record of a tensor known now: its contents as an array and its size.
py::dict tensor_record(py::handle tensor) {
    py::dict record;
    record["value"] = tensor.attr("detach")().attr("cpu")().attr("numpy")();
    record["shape"] = py::list(tensor.attr("size")());
    return record;
}

py::dict plain_record(py::object value) {
    py::dict record;
    record["value"] = std::move(value);
    record["shape"] = py::none();
    return record;
}

// The graph's first input is the module object when the graph is a module's method.
bool is_module_graph(py::handle graph) {
    py::list values(graph.attr("inputs")());
    return py::len(values) > 0 &&
           py::isinstance(values[0].attr("type")(), import("torch").attr("_C").attr("ClassType"));
}

bool names_in(py::handle names, const std::string& name) {
    for (py::handle n : names)
        if (text(n) == name) return true;
    return false;
}

// The operators of the list by name; two of one name are a fault of the driver.
std::unordered_map<std::string, py::object> by_name(py::handle ops) {
    std::unordered_map<std::string, py::object> out;
    for (py::handle op : ops)
        if (!out.emplace(op_name(op), py::reinterpret_borrow<py::object>(op)).second)
            fail("[BUG] two operators are named " + op_name(op));
    return out;
}

// The names of the values that really produce what `name` stands for.
py::list real_names(const Compile& c, const std::string& name) {
    py::dict records = c.records();
    py::object record = item(records, name.c_str());
    if (record.contains("names") || record.contains("ref_op_name"))
        return layers().attr("real_name_search")(name, records);
    py::list own;
    own.append(name);
    return own;
}

// Records of the nodes the driver reads itself, met in graph order: a list bundles its
// pieces' values and names them (a GRU's weight list expands into its tensors through the
// names), a tuple names its pieces, an unpacked piece forwards the piece it is.
void record_structural(Compile& c, py::handle node, const std::string& kind) {
    py::dict records = c.records();
    if (kind == "prim::ListConstruct" || kind == "prim::TupleConstruct") {
        py::list values, names;
        for (py::handle v : inputs_of(node)) {
            const std::string n = debug_name(v);
            names.append(py::str(n));
            values.append(records.contains(py::str(n)) ? item(records[py::str(n)], "value") : py::none());
        }
        py::dict record = plain_record(kind == "prim::ListConstruct" ? py::object(values) : py::object(py::none()));
        record["names"] = names;
        records[py::str(debug_name(outputs_of(node)[0]))] = record;
    } else if (kind == "prim::ListUnpack" || kind == "prim::TupleUnpack") {
        const std::string source = debug_name(inputs_of(node)[0]);
        py::object whole = item(records, source.c_str());
        py::list pieces = outputs_of(node);
        for (size_t i = 0; i < pieces.size(); ++i) {
            py::dict record;
            if (whole.contains("names")) {
                py::object piece = py::list(whole["names"])[i];
                py::object of_piece = item(records, text(piece).c_str());
                record["value"] = item(of_piece, "value");
                record["shape"] = item(of_piece, "shape");
                record["ref_op_name"] = piece;
            } else {
                py::object value = item(whole, "value");
                record = plain_record(value.is_none() ? py::object(py::none()) : py::object(py::list(value)[i]));
            }
            records[py::str(debug_name(pieces[i]))] = record;
        }
    }
}

// Every node of `block`, the nodes of the blocks within a node (a scripted `if` or loop)
// after the node itself, in graph order.
void all_nodes(py::handle block_nodes, std::vector<py::object>& out) {
    for (py::handle node : block_nodes) {
        out.push_back(py::reinterpret_borrow<py::object>(node));
        // an aten operator owns no blocks (and each walk of a node's blocks ends in an
        // exception inside torch's binding)
        if (kind_of(node).rfind("aten::", 0) == 0) continue;
        for (py::handle block : node.attr("blocks")()) all_nodes(block.attr("nodes")(), out);
    }
}

std::string debug_text(py::handle node, const char* method) { return node_debug_text(node, method); }

// The model's modules as named_modules() names them, with their class names.
std::vector<ModuleName> module_names(py::handle module) {
    std::vector<ModuleName> out;
    if (!py::hasattr(module, "named_modules")) return out;
    for (py::handle pair : module.attr("named_modules")()) {
        py::tuple named = py::reinterpret_borrow<py::tuple>(pair);
        py::object type = py::getattr(named[1], "original_name", py::none());
        out.push_back({text(named[0]), type.is_none() ? text(named[1].attr("__class__").attr("__name__")) : text(type)});
    }
    return out;
}

// The module hierarchy of `node` (first output `value`) of the compile's graph as loaded: its
// calls' modules by the attribute chains that reached them; torch's own where none is known.
std::string call_path_of(const Compile& c, py::handle node, const std::string& value) {
    const std::string own = debug_text(node, "getModuleHierarchy");
    if (own.empty()) return own;
    py::object graph = c.field("graph");
    if (graph.is_none()) return own;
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

// Where the user wrote `node`: its module, by the hierarchy torch keeps with it or, in a
// graph the optimiser rewrote, the one carried for it, named as named_modules() names it;
// and the first line of the user's source in its recorded source range.
NodePlace place_of(const Compile& c, py::handle node) {
    py::list outs = outputs_of(node);
    const std::string value = py::len(outs) ? debug_name(outs[0]) : std::string();
    std::string hierarchy;
    if (c.hierarchies.contains(py::str(value))) hierarchy = text(c.hierarchies[py::str(value)]);
    else hierarchy = call_path_of(c, node, value);
    py::object module = c.field("script_module");
    const std::vector<ModuleName> names = module.is_none() ? c.released_module_names : module_names(module);
    return {kind_of(node), value, module_path_of(hierarchy, names),
            source_of(debug_text(node, "sourceRange"))};
}

// Runs `step` for `node`; a failure makes `node` the compile's failed node on its way out.
template <class Step>
auto at_node(Compile& c, py::handle node, Step step) {
    try {
        return step();
    } catch (...) {
        c.failed_node = py::reinterpret_borrow<py::object>(node);
        throw;
    }
}

// Prints the lines of refusals that come before the one that ends the compile.
void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) print_line(line);
}

// Ends the compile with `lines`: all but the last printed, the last the compile's exit line.
[[noreturn]] void refuse(std::vector<std::string> lines) {
    const std::string last = lines.back();
    lines.pop_back();
    print_lines(lines);
    throw CompileExit(last);
}

// The model's inputs in positional order: {debug name: (configured name, shape)}.
py::dict model_inputs(const Compile& c, py::handle graph) {
    py::list values(graph.attr("inputs")());
    const size_t count = py::len(values) - (is_module_graph(graph) ? 1 : 0);
    py::list pairs;
    if (truthy_setting(c.settings().input_ops)) pairs = py::list(c.settings().input_ops.attr("items")());
    if (pairs.size() != count) {
        std::string names;
        for (size_t i = py::len(values) - count; i < py::len(values); ++i)
            names += (names.empty() ? "" : ", ") + text(torch_utils().attr("argument_name")(values[i]));
        fail("[ERROR] the model has " + std::to_string(count) + " input" + (count == 1 ? "" : "s") + " (" + names +
             "), --input gives " + std::to_string(pairs.size()) + ": give each with --input NAME=DIM,DIM,...");
    }
    return torch_utils().attr("configured_inputs")(graph, pairs);
}

}  // namespace

bool truthy_setting(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

Settings Settings::read() {
    py::object cfg = config();
    Settings s;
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
    return s;
}

namespace {

// The node `op` was converted from: the one the converters recorded, else (an operator the
// fusion patterns made of several) the node whose first output gives its name; none when
// neither is known.
py::object node_of_operator(const Compile& c, const ir::Operator& op) {
    auto it = c.node_of.find(&op);
    if (it != c.node_of.end()) return it->second;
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
    if (node.is_none() && op.type_ == "Permute") node = node_served(c_, op);
    if (!node.is_none()) c_.failed_node = node;
    else driver::NodeNote().failed_at(op);
}

void place_refusal(const Compile& c, py::error_already_set& e) {
    if (c.failed_node.is_none() || text(e.value()).rfind("[ERROR] ", 0) != 0) return;
    // after the lines the refusal carries itself (advice on what to change), the node's place
    py::list lines;
    if (py::hasattr(e.value(), "place_lines"))
        for (py::handle line : e.value().attr("place_lines")) lines.append(line);
    lines.append(py::str(node_place_line(place_of(c, c.failed_node))));
    py::setattr(e.value(), "place_lines", lines);
}

void fresh_compile(Compile& c) {
    driver::renew_services(c.driver(), import("npu_compiler.v120.reference_tracker").attr("ReferenceTracker"),
                           import("npu_compiler.v150.dependency_tracker").attr("DependencyTracker"),
                           import("npu_compiler.v122.memory_planner").attr("MemoryPlanner"));
    c.fill_compile_context(config());
    py::object tracker = c.tracker();
    for (const char* name : {"_ops", "_input_ops", "_output_ops"}) c.set_field(name, py::list());
    c.set_field("outputs", py::dict());
    c.set_field("_param_vars", py::dict());
    c.set_field("_model_md5", py::str(""));  // a module handed over has no file to digest
    ops_factory().attr("set_reference_tracker")(tracker);
    npu_factory().attr("set_reference_tracker")(tracker);
    // The recorded permutes are the process's: each compile starts with none.
    layers().attr("OpsDataFormatManager").attr("all_permute_packages").attr("clear")();
}

namespace {

// A deflated member's bytes, inflated by the host's zlib no further than one byte past the
// size it declares, so a member that inflates beyond its word is found, never held.
std::string inflated(const ArchiveMember& m, const std::string& stored) {
    py::object inflater = import("zlib").attr("decompressobj")(-15);
    std::string out;
    try {
        out = py::bytes(inflater.attr("decompress")(py::bytes(stored), m.size + 1)).cast<std::string>();
    } catch (py::error_already_set& e) {
        fail("member '" + escaped(m.name, '\'') + "': its compressed data is damaged (" +
             first_line_quoted(text(e.value())) + ")");
    }
    const std::string name = "member '" + escaped(m.name, '\'') + "'";
    if (out.size() != m.size)
        fail(name + " declares " + std::to_string(m.size) + " bytes but inflates to " +
             (out.size() > m.size ? "more" : std::to_string(out.size()) + " bytes") + ": the sizes disagree");
    if (!truthy_setting(inflater.attr("eof")))
        fail(name + ": its compressed data does not end where its " + std::to_string(m.size) + " bytes do");
    return out;
}

// The checks of archive_check.hpp on the file at `path`, before torch opens it.
void check_archive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("it cannot be read");
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    ByteReader read = [&in](uint64_t offset, size_t count) {
        std::string bytes(count, '\0');
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(&bytes[0], static_cast<std::streamsize>(count));
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    };
    torch_driver::check_archive(size, read, inflated);
}

// What torch's refusal of a checked file says is wrong, and its first line.
std::string torch_reason(const std::string& why) {
    const char* what = "torch cannot load it";
    if (why.find("PytorchStreamReader") != std::string::npos || why.find("zip archive") != std::string::npos)
        what = "a damaged zip archive";
    else if (why.find("npickl") != std::string::npos || why.find("pickle") != std::string::npos)
        what = "an unsupported pickle";
    const std::string reason = first_line_quoted(why);
    // some of torch's refusals carry no words at all; an empty quote would tell the user less
    if (reason == "\"\"") return std::string(what) + " and gives no reason";
    return std::string(what) + ": torch says " + reason;
}

// The MD5 of the file at `path` (hex digits), read in blocks: the parcel's model digest.
py::object file_md5(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CompileExit("[ERROR] " + escaped(path, '\n') + " cannot be read for its digest");
    Md5 digest;
    std::string block(1 << 20, '\0');
    while (in) {
        in.read(&block[0], static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) digest.update(block.data(), static_cast<size_t>(got));
    }
    if (in.bad()) throw CompileExit("[ERROR] " + escaped(path, '\n') + " cannot be read for its digest");
    return py::str(digest.hexdigest());
}

}  // namespace

namespace {

// A module of its own with the host's module's code and state (saved and loaded back in memory).
py::object private_copy(py::handle module) {
    py::object buffer = import("io").attr("BytesIO")();
    py::module_ jit = import("torch").attr("jit");
    jit.attr("save")(module, buffer);
    buffer.attr("seek")(0);
    return jit.attr("load")(buffer, py::arg("map_location") = "cpu");
}

// The TorchScript module saved at `path`, on the CPU.
py::object loaded_module(const std::string& path) {
    // torch marks TorchScript deprecated on every load; the warning says nothing about the model.
    py::module_ warnings = import("warnings");
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    warnings.attr("simplefilter")("ignore", import("builtins").attr("DeprecationWarning"));
    try {
        py::object module;
        {
            // torch's C++ warnings of the load (its TorchScript compiler's) bypass the filter above
            import("sys").attr("stderr").attr("flush")();
            QuietStderr unheard;
            module = import("torch").attr("jit").attr("load")(path, py::arg("map_location") = "cpu");
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        return module;
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

}  // namespace

void hold_module(Compile& c, py::object module) {
    c.set_field("script_module", module);
    if (!c.calibrating) return c.set_field("graph", module.attr("inlined_graph"));
    // The calibration observes the values of the module's own forward graph by name: inlined
    // in place, it is the graph the operators are made from. (A copy, `inlined_graph`,
    // numbers its unnamed values afresh.)
    py::object graph = module.attr("graph");
    import("torch").attr("_C").attr("_jit_pass_inline")(graph);
    c.set_field("graph", graph);
}

void load_model(Compile& c) {
    py::object module = c.field("script_module");
    if (module.is_none()) {
        const std::string& path = c.settings().model_path;
        const std::string shown = escaped(path, '\n');
        if (!truthy_setting(import("os.path").attr("isfile")(path))) throw CompileExit("[ERROR] MODEL_FILE can't be found: " + shown);
        try {
            check_archive(path);
        } catch (const Error& e) {
            throw CompileExit("[ERROR] " + shown + " is not a TorchScript model: " + e.what());
        }
        try {
            module = loaded_module(path);
        } catch (py::error_already_set& e) {
            throw CompileExit("[ERROR] " + shown + " is not a TorchScript model: " + torch_reason(text(e.value())));
        }
        c.module_from_file = true;
        ++c.file_loads;
        c.set_field("_model_md5", file_md5(path));
    } else if (c.calibrating) {
        // the Q search rewires the module it is given: the host's own stays as it is
        module = private_copy(module);
    }
    // a module whose class defines no forward has no graph to compile
    if (!py::hasattr(module, "inlined_graph"))
        throw CompileExit("[ERROR] " + escaped(c.settings().model_path, '\n') +
                          " holds no method forward: npuc compiles the forward of a traced module");
    hold_module(c, module);
}

namespace {

// Why a node kind is refused before anything runs: not a key of the node-kind table, or a
// kind whose family is not built yet (but for `rewritten`, kinds that the optimiser's passes
// the settings ask for rewrite away; what they leave is checked again after them).
class KindCheck {
public:
    explicit KindCheck(const std::set<std::string>& rewritten) : table_(ops_factory().attr("TORCH_ATEN_OPS_MAP")) {
        for (py::handle kind : layers().attr("_UNBUILT_NODE_KINDS"))
            if (!rewritten.count(text(kind))) unbuilt_.insert(text(kind));
    }
    KindRefusal of(const std::string& kind) const {
        if (is_structural_kind(kind)) return KindRefusal::none;
        if (!table_.contains(py::str(kind))) return KindRefusal::unsupported;
        return unbuilt_.count(kind) ? KindRefusal::unbuilt : KindRefusal::none;
    }

private:
    py::object table_;
    std::set<std::string> unbuilt_;
};

// The lines that refuse the graph's nodes of refused kinds, the blocks within nodes searched
// too; none when no kind is refused.
std::vector<std::string> kind_lines(const Compile& c, const std::set<std::string>& rewritten) {
    const KindCheck check(rewritten);
    std::vector<py::object> nodes;
    all_nodes(c.field("graph").attr("nodes")(), nodes);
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

// The node-kind check after the optimiser's passes: a refused kind ends the compile.
void check_kinds(const Compile& c, const std::set<std::string>& rewritten) {
    std::vector<std::string> lines = kind_lines(c, rewritten);
    if (!lines.empty()) refuse(std::move(lines));
}

// The kinds the optimiser's passes that the settings ask for rewrite away.
std::set<std::string> rewritten_kinds(const Compile& c) {
    std::set<std::string> rewritten;
    if (c.settings().fuse_bn) rewritten.insert("aten::batch_norm");
    if (c.settings().decompose_gru) rewritten.insert("aten::gru");
    return rewritten;
}

}  // namespace

// A refused kind does not end the compile here: nothing runs the model from now on (no pass
// of the optimiser, which runs it), and the walk over the nodes lists the refused kinds with
// every refusal of the nodes it knows (create_operators).
void check_node_kinds(Compile& c) { c.kinds_refused = !kind_lines(c, rewritten_kinds(c)).empty(); }

namespace {

void check_given_shapes(Compile& c) {
    py::object graph = c.field("graph");
    py::dict inputs = model_inputs(c, graph);
    py::object module = c.field("script_module");
    py::object traced = torch_utils().attr("traced_input_shapes")(module, c.settings().model_path);
    py::list values(graph.attr("inputs")());
    const size_t first = is_module_graph(graph) ? 1 : 0;
    // the dimensions the graph reads back as sizes, by value: a trace keeps those free
    struct SizeReads {
        bool whole = false;
        std::set<int64_t> dims;  // as the graph gives them, a negative one from the end
    };
    std::map<std::string, SizeReads> reads;
    for (py::handle node : nodes_of(c)) {
        if (kind_of(node) != "aten::size") continue;
        py::list args = inputs_of(node);
        SizeReads& read = reads[debug_name(args[0])];
        py::object dim = py::len(args) < 2 ? py::object(py::none()) : args[1].attr("toIValue")();
        if (py::isinstance<py::int_>(dim)) read.dims.insert(dim.cast<int64_t>());
        else read.whole = true;
    }
    std::vector<TracedInput> checked;
    size_t index = 0;
    for (auto [name, pair] : inputs) {
        py::handle value = values[first + index];
        TracedInput in;
        in.name = text(torch_utils().attr("argument_name")(value));
        py::object described = py::reinterpret_borrow<py::tuple>(pair)[1];
        if (py::isinstance<py::dict>(described)) described = item(described, "shape");
        py::handle input_data = c.input_data;
        py::object given = !input_data.is_none() && input_data.contains(py::str(in.name)) ? input_data[py::str(in.name)]
                                                                                         : described;
        in.given = to_int_vector(given, ("--input " + in.name + " dimension").c_str());
        if (!traced.is_none() && index < py::len(traced) && !py::list(traced)[index].is_none())
            in.traced = to_int_vector(py::list(traced)[index], "traced dimension");
        auto read = reads.find(text(name));
        if (read != reads.end() && in.traced) {
            const int64_t rank = static_cast<int64_t>(in.traced->size());
            in.read_sizes.assign(in.traced->size(), read->second.whole);
            for (int64_t d : read->second.dims)
                if (d >= -rank && d < rank) in.read_sizes[static_cast<size_t>(d < 0 ? d + rank : d)] = true;
        }
        checked.push_back(std::move(in));
        ++index;
    }
    try {
        check_traced_inputs(checked, "--input");
    } catch (const std::invalid_argument& e) {
        throw CompileExit(e.what());
    }
}

}  // namespace

void check_input_shapes(Compile& c) {
    try {
        check_given_shapes(c);
    } catch (const CompileExit&) {
        // refused kinds come first, as they would had the kind check ended the compile
        if (c.kinds_refused) refuse(kind_lines(c, rewritten_kinds(c)));
        throw;
    }
}

namespace {

// Whether every kind of `kinds` converts: a rewrite into kinds whose family is not built
// yet would turn a model that compiles into one that does not, so it waits for them.
bool all_built(std::initializer_list<const char*> kinds) {
    std::set<std::string> unbuilt;
    for (py::handle kind : layers().attr("_UNBUILT_NODE_KINDS")) unbuilt.insert(text(kind));
    for (const char* kind : kinds)
        if (unbuilt.count(kind)) return false;
    return true;
}

// The TorchScript files the optimiser saved and loaded (its module's own counts).
struct ModelTraffic {
    int64_t saves = 0, loads = 0;
    ModelTraffic operator-(const ModelTraffic& o) const { return {saves - o.saves, loads - o.loads}; }
};

ModelTraffic model_traffic(py::handle rewrite) {
    py::tuple t = rewrite.attr("model_traffic")();
    return {t[0].cast<int64_t>(), t[1].cast<int64_t>()};
}

std::string times(int64_t n) { return n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times"; }

// Under VERBOSE, how often the compile loaded and saved the model: the model file, and the
// optimiser's saves, reloads and evaluations through its scratch file.
void report_traffic(const Compile& c, const ModelTraffic& optimiser) {
    if (!c.settings().verbose) return;
    const int64_t loads = c.file_loads + optimiser.loads;
    print_line("[INFO] the model was loaded " + times(loads) + " and saved " + times(optimiser.saves) +
               ": the model file " + times(c.file_loads) + ", the graph optimiser's copies " +
               std::to_string(optimiser.loads) + " loads and " + std::to_string(optimiser.saves) + " saves");
}

// The node kinds of `graph`'s own nodes.
std::set<std::string> kinds_in(py::handle graph) {
    std::set<std::string> kinds;
    for (py::handle node : graph.attr("nodes")()) kinds.insert(kind_of(node));
    return kinds;
}

}  // namespace

void optimise_graph(Compile& c) {
    if (c.kinds_refused) return;  // its passes and the weight survey run the model
    const Settings& s = c.settings();
    py::object cfg = config();
    py::module_ rewrite = import("npu_compiler.v120.torch_rewrite");
    // A pass runs where the graph has a node it rewrites: one that finds none leaves the
    // model as it was loaded.
    std::set<std::string> kinds = kinds_in(c.field("graph"));
    auto has = [&](std::initializer_list<const char*> wanted) {
        for (const char* k : wanted)
            if (kinds.count(k)) return true;
        return false;
    };
    // The linear rewrites take every product, the ones a decomposed GRU computes too: they
    // look for products in the graph the passes before them left.
    const bool linear_built =
        !s.compress && all_built({"aten::transpose", "aten::matmul", "aten::add", "aten::reshape", "aten::_convolution"});
    py::object holder;
    // the module the host gave, which stays the host's: a model no pass rewrote compiles from it
    py::object given = c.module_from_file ? py::object(py::none()) : c.field("script_module");
    const ModelTraffic before = model_traffic(rewrite);
    // The optimiser's working copy (a save and a load of the module), made only for a pass
    // that edits the graph. Once the holder has loaded its copy, the compile's own goes:
    // one copy of the weights stays resident (a model file no pass rewrote is loaded again).
    auto held = [&]() {
        if (holder) return holder;
        holder = rewrite.attr("optimize_graph")(c.field("script_module"));
        c.set_field("script_module", py::none());
        c.set_field("graph", py::none());
        give_back_free_pages();
        return holder;
    };
    // The model as it was loaded, for a compile that keeps none of the optimiser's copies.
    auto as_loaded = [&]() {
        if (!holder) {
            report_traffic(c, model_traffic(rewrite) - before);
            return check_kinds(c, {});
        }
        holder = py::none();
        if (given.is_none()) ++c.file_loads;
        hold_module(c, given.is_none() ? loaded_module(s.model_path) : given);
        report_traffic(c, model_traffic(rewrite) - before);
        check_kinds(c, {});
    };
    try {
        if (s.decompose_gru && has({"aten::gru"})) held().attr("decompose_gru")();
        if (s.fuse_bn && has({"aten::batch_norm"})) held().attr("fused_conv2d_batch_norms")();
        if (holder) kinds = kinds_in(holder.attr("graph"));
        if (linear_built && has({"aten::linear", "aten::matmul"})) {
            held().attr("linear_to_matmul")();
            holder.attr("matmul_to_conv2d")();
        }
        // the survey decides the weight cache (Config.USE_WEIGHT_CACHE), which the splits
        // read; without a working copy it reads the loaded module where it stands
        if (holder) holder.attr("update_config")();
        else rewrite.attr("update_weight_cache")(c.field("script_module"), c.field("graph"));
        if (truthy_setting(cfg.attr("USE_WEIGHT_CACHE")) && has({"aten::_convolution", "aten::matmul", "aten::linear"}) &&
            all_built({"aten::cat", "aten::relu", "aten::matmul"})) {
            held().attr("split_conv2d_relu")(s.max_cache_size, s.split_cmd);
            holder.attr("split_conv2d")(s.max_cache_size, s.split_cmd);
            holder.attr("split_matmul")(s.split_cmd);
        }
    } catch (py::error_already_set& e) {
        // torch cannot run the model (its refusals are RuntimeErrors): the record inference
        // meets the same failure and names its node, so the model goes on as it was loaded.
        // The optimiser's own refusals and every other failure (a fault) end the compile,
        // a refusal placed at the node its pass names.
        // A node of the holder's graph names a refusal only when the compile ends here: the
        // model as loaded replaces that graph, and no later refusal may name a node of it.
        if (!e.matches(PyExc_RuntimeError)) {
            if (holder && !holder.attr("failed_node").is_none()) {
                c.failed_node = holder.attr("failed_node");
                c.hierarchies = holder.attr("module_hierarchy");
            }
            throw;
        }
        return as_loaded();
    }
    // A model no pass rewrote compiles as it was loaded: the reloaded copy would name its
    // values afresh, and the operators' names come from them.
    if (!holder || py::len(holder.attr("optimize_logs")) == 0) return as_loaded();
    c.set_field("script_module", holder.attr("script_module"));
    c.set_field("graph", holder.attr("graph"));
    c.hierarchies = holder.attr("module_hierarchy");
    report_traffic(c, model_traffic(rewrite) - before);
    // the holder goes (its scratch file with it); the compile keeps the module it holds
    holder = py::none();
    // what the rewrites made is checked as the model was
    check_kinds(c, {});
}

// `c - x` with a Python number c traces to aten::rsub(x, c): a number read only as the
// second input of such nodes is the constant operand of a subtraction, held as a one-value
// tensor.
bool subtracted_from(py::handle value_of_node, py::handle value) {
    if (!PyLong_CheckExact(value.ptr()) && !PyFloat_CheckExact(value.ptr())) return false;
    py::list uses(value_of_node.attr("uses")());
    if (uses.empty()) return false;
    for (py::handle use : uses)
        if (kind_of(use.attr("user")) != "aten::rsub" || use.attr("offset").cast<int64_t>() != 1) return false;
    return true;
}

void seed_records(Compile& c) {
    py::handle input_data = c.input_data;
    py::object graph = c.field("graph");
    py::dict records = c.records(), param_vars = c.field("_param_vars");
    py::dict inputs = model_inputs(c, graph);
    int64_t index = 0;
    for (auto [name, pair] : inputs) {
        py::object value = py::list(graph.attr("inputs")())[index + (is_module_graph(graph) ? 1 : 0)];
        const std::string arg = text(torch_utils().attr("argument_name")(value));
        py::tuple configured_pair = py::reinterpret_borrow<py::tuple>(pair);
        const std::string configured = text(configured_pair[0]);
        py::object described = configured_pair[1];
        if (py::isinstance<py::dict>(described)) described = item(described, "shape");
        py::object given = !input_data.is_none() && input_data.contains(py::str(arg)) ? input_data[py::str(arg)]
                                                                                      : described;
        const Shape shape = to_int_vector(given, "input dimension");
        const bool channel_last =
            names_in(c.settings().channel_last, arg) || names_in(c.settings().channel_last, configured);
        const InputLayout layout = input_layout(arg, shape, channel_last);
        py::dict record = plain_record(py::none());
        record["shape"] = to_list(shape);
        record["index"] = index++;
        record["npu_input_shape"] = to_list(layout.npu_shape);
        record["transpose_dim"] = layout.transpose_dim ? py::object(to_list(*layout.transpose_dim)) : py::object(py::none());
        records[name] = record;
    }
    py::object state = c.field("script_module").attr("state_dict")();
    py::dict parameters = torch_utils().attr("gen_getattr_full_name_dict")(graph, state);
    for (py::handle node : nodes_of(c)) {
        const std::string kind = kind_of(node);
        if (kind != "prim::GetAttr" && kind != "prim::Constant") continue;
        py::object out = node.attr("output")();
        py::str name(debug_name(out));
        if (kind == "prim::GetAttr") {
            if (!parameters.contains(name)) continue;  // a submodule: read only through its attributes
            py::dict record = tensor_record(state[parameters[name]]);
            records[name] = record;
            param_vars[name] = record;
            c.parameter_of[name] = parameters[name];
        } else {
            py::object value = out.attr("toIValue")();
            if (subtracted_from(out, value))
                value = import("torch").attr("tensor")(value, py::arg("dtype") = import("torch").attr("float32"));
            py::dict record = is_tensor(value) ? tensor_record(value) : plain_record(value);
            records[name] = record;
            if (is_tensor(value)) param_vars[name] = record;
        }
    }
}

namespace {

// The shapes of a node's tensor inputs as their records give them: "[1, 4, 8, 8], [8]".
std::string input_shapes_text(py::dict records, py::handle node) {
    std::string out;
    for (py::handle v : inputs_of(node)) {
        py::str name(debug_name(v));
        if (!records.contains(name)) continue;
        py::object shape = item(records[name], "shape");
        if (!shape.is_none()) out += (out.empty() ? "" : ", ") + text(shape);
    }
    return out;
}

// The record of a node computed from its inputs' records; a failure that is not the
// compiler's own line ends the compile naming the node: an input no record gives (a
// value the model neither computes nor holds), or torch's refusal of the values, its
// first line labelled as torch's.
py::object evaluated_record(const Compile& c, py::dict records, py::handle node, const std::string& kind) {
    try {
        return ops_factory().attr("gen_op_info")(kind, node, records);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
        const std::string why = text(e.value());
        if (why.rfind("[ERROR] ", 0) == 0 || why.rfind("[BUG] ", 0) == 0) throw;
        const std::string named = "[ERROR] " + node_text(place_of(c, node));
        py::tuple args = e.value().attr("args");
        if (e.matches(PyExc_KeyError) && py::len(args) == 1)
            throw CompileExit(named + " reads \"" + escaped(text(args[0]), '"') +
                              "\", which is no parameter, constant or computed value of the model");
        const std::string shapes = input_shapes_text(records, node);
        throw CompileExit(named + " cannot be evaluated on " +
                          (shapes.empty() ? std::string("its inputs") : "inputs of shapes " + shapes) +
                          ": torch says " + first_line_quoted(why));
    }
}

}  // namespace

namespace {

// A GRU's record under its two output names joined with "_", where its converter reads it;
// each output's own name forwards to the record of that output alone (the sequence, the
// final states), so that a reader of one output reads that output and not both.
void file_gru_records(py::dict records, py::list outs, py::handle record) {
    std::string joined;
    for (py::handle v : outs) joined += (joined.empty() ? "" : "_") + debug_name(v);
    records[py::str(joined)] = record;
    py::list names(item(record, "names"));
    for (size_t i = 0; i < outs.size() && i < names.size(); ++i) {
        py::object piece = item(records, text(names[i]).c_str());
        py::dict forward;
        forward["value"] = item(piece, "value");
        forward["shape"] = item(piece, "shape");
        forward["ref_op_name"] = names[i];
        records[py::str(debug_name(outs[i]))] = forward;
    }
}

}  // namespace

namespace {

bool is_refusal(const py::error_already_set& e) { return text(e.value()).rfind("[ERROR] ", 0) == 0; }

// The values of `node` have no record: every reader of one goes without a record too.
void unrecord(Compile& c, py::handle node) {
    for (py::handle v : outputs_of(node)) c.unrecorded.insert(debug_name(v));
}

bool reads_unrecorded(const Compile& c, py::handle node) {
    if (c.unrecorded.empty()) return false;
    for (py::handle v : inputs_of(node))
        if (c.unrecorded.count(debug_name(v))) return true;
    return false;
}

bool unrecorded(const Compile& c, py::handle node) {
    for (py::handle v : outputs_of(node))
        if (c.unrecorded.count(debug_name(v))) return true;
    return false;
}

// Notes every node of a refused kind in `node` and the blocks within it, at position `at`;
// whether `node` itself is of a refused kind.
bool note_refused_kinds(Compile& c, const KindCheck& check, py::handle node, size_t at) {
    py::list here;
    here.append(node);
    std::vector<py::object> nodes;
    all_nodes(here, nodes);
    bool refused = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const KindRefusal why = check.of(kind_of(nodes[i]));
        if (why == KindRefusal::none) continue;
        refused = refused || i == 0;
        c.refused_kind_nodes.push_back(place_of(c, nodes[i]));
        c.refused_kind_whys.push_back(why);
        c.refused_kind_at.push_back(at);
    }
    return refused;
}

// The lines of one node's refusal, placed at its node.
std::vector<std::string> placed_lines(Compile& c, NodeRefusal& r) {
    c.failed_node = r.node;
    place_refusal(c, r.error);
    c.failed_node = py::none();
    std::vector<std::string> places;
    for (py::handle line : r.error.value().attr("place_lines")) places.push_back(text(line));
    return refusal_lines(text(r.error.value()), places);
}

// The refusals of the records and of `converted` (the converters'), in graph order.
std::vector<NodeRefusal> in_graph_order(const Compile& c, const std::vector<NodeRefusal>& converted) {
    std::vector<NodeRefusal> all = c.record_refusals;
    all.insert(all.end(), converted.begin(), converted.end());
    std::stable_sort(all.begin(), all.end(), [](const NodeRefusal& a, const NodeRefusal& b) { return a.at < b.at; });
    return all;
}

// Every refusal met so far, in graph order, as the lines that name them: the refused kinds
// (the factory's message first) and each refused node's lines where its node stands.
std::vector<std::string> refusal_lines_of(Compile& c, std::vector<NodeRefusal>& nodes) {
    std::vector<std::pair<size_t, ModelRefusal>> in_order;
    for (size_t i = 0; i < c.refused_kind_at.size(); ++i) in_order.push_back({c.refused_kind_at[i], {i, {}}});
    for (NodeRefusal& r : nodes) in_order.push_back({r.at, {std::nullopt, placed_lines(c, r)}});
    std::stable_sort(in_order.begin(), in_order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModelRefusal> refusals;
    for (auto& [at, r] : in_order) refusals.push_back(std::move(r));
    return model_refusal_lines(c.refused_kind_nodes, c.refused_kind_whys, refusals);
}

// Prints the refusals met before a failure that ends the compile at `node` (none: the
// failure names its node itself).
void print_refusals_before(Compile& c, const std::vector<NodeRefusal>& converted, py::handle node) {
    std::vector<NodeRefusal> nodes = in_graph_order(c, converted);
    if (!nodes.empty() || c.kinds_refused) print_lines(refusal_lines_of(c, nodes));
    c.failed_node = py::reinterpret_borrow<py::object>(node);
}

// Ends the compile with every refusal of the walk, in graph order. With a refused kind, the
// lines end it as the kind check would (all printed but the last, the compile's exit line);
// else as one refusal would: each but the last printed with the lines that place its node,
// the last raised at its node (run places it).
[[noreturn]] void refuse_all(Compile& c, const std::vector<NodeRefusal>& converted) {
    std::vector<NodeRefusal> nodes = in_graph_order(c, converted);
    if (c.kinds_refused) refuse(refusal_lines_of(c, nodes));
    NodeRefusal last = nodes.back();
    nodes.pop_back();
    std::vector<std::string> lines;
    for (NodeRefusal& r : nodes)
        for (std::string& line : placed_lines(c, r)) lines.push_back(std::move(line));
    print_lines(lines);
    c.failed_node = last.node;
    throw last.error;
}

}  // namespace

// In graph order. A node of a refused kind, a node whose record is refused and every node
// that reads a value either leaves without a record go without one (and are not converted);
// a refusal of a record joins the refusals listed once every node is converted, so that the
// walk goes on past it. Any other failure ends the compile at once, after the refusals met
// before it.
void infer_records(Compile& c) {
    py::dict records = c.records();
    std::optional<KindCheck> kinds;
    if (c.kinds_refused) kinds.emplace(std::set<std::string>{});
    size_t at = 0;
    for (py::handle node : nodes_of(c)) {
        const size_t here = at++;
        const std::string kind = kind_of(node);
        if ((kinds && note_refused_kinds(c, *kinds, node, here)) || reads_unrecorded(c, node)) {
            unrecord(c, node);
            continue;
        }
        if (is_structural_kind(kind)) {
            record_structural(c, node, kind);
            continue;
        }
        py::object record;
        try {
            record = at_node(c, node, [&] { return evaluated_record(c, records, node, kind); });
        } catch (py::error_already_set& e) {
            if (!is_refusal(e)) {
                print_refusals_before(c, {}, node);
                throw;
            }
            c.failed_node = py::none();
            c.record_refusals.push_back({here, py::reinterpret_borrow<py::object>(node), e});
            unrecord(c, node);
            continue;
        } catch (const CompileExit&) {
            print_refusals_before(c, {}, py::none());
            throw;
        }
        py::list outs = outputs_of(node);
        if (kind == "aten::gru") {
            file_gru_records(records, outs, record);
            continue;
        }
        records[py::str(debug_name(outs[0]))] = record;
    }
}

namespace {

// The converter of `node`; none when it refused the node, which joins `refused`. Any other
// failure ends the compile at once, after the refusals met before it.
py::object converted_or_refused(Compile& c, py::handle node, const std::string& kind, size_t at,
                                std::vector<NodeRefusal>& refused) {
    try {
        return ops_factory().attr("convert_and_create_op")(kind, node, c.records());
    } catch (py::error_already_set& e) {
        if (!is_refusal(e)) {
            print_refusals_before(c, refused, node);
            throw;
        }
        refused.push_back({at, py::reinterpret_borrow<py::object>(node), e});
        return py::none();
    }
}

}  // namespace

namespace {

// Whether the records of two constants hold the same tensor: shape, element type and values.
bool same_tensor(py::handle a, py::handle b) {
    py::object x = item(a, "value"), y = item(b, "value");
    if (!item(a, "shape").equal(item(b, "shape"))) return false;
    if (x.is(y)) return true;
    py::module_ np = import("numpy");
    py::object ndarray = np.attr("ndarray");
    if (!py::isinstance(x, ndarray) || !py::isinstance(y, ndarray) || !x.attr("dtype").equal(y.attr("dtype")))
        return false;
    return truthy_setting(np.attr("array_equal")(x, y));
}

// The names the model returns, as the output copies will read them.
std::set<std::string> returned_names(const Compile& c) {
    std::set<std::string> out;
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")()))
        for (py::handle real : real_names(c, debug_name(value))) out.insert(text(real));
    return out;
}

// A module applied several times reads each of its parameters anew at each call, one
// constant per read: the constants of one parameter that the converters left alike become
// the first of them, which every reader of any of them reads, so that the weight is laid out
// once. A constant the model returns keeps its own.
py::list one_constant_per_parameter(const Compile& c, py::list ops, py::list constants) {
    py::dict records = c.field("_param_vars");
    const std::set<std::string> returned = returned_names(c);
    std::map<std::string, std::vector<std::string>> of_parameter;  // key: the names of its constants kept
    std::map<std::string, std::string> merged;                     // a constant's name: the one it became
    for (py::handle op : constants) {
        const std::string name = op_name(op);
        py::str key_name(name);
        if (!c.parameter_of.contains(key_name) || returned.count(name)) continue;
        std::vector<std::string>& kept = of_parameter[text(c.parameter_of[key_name])];
        auto same = std::find_if(kept.begin(), kept.end(), [&](const std::string& k) {
            return same_tensor(records[py::str(k)], records[key_name]);
        });
        if (same == kept.end()) kept.push_back(name);
        else merged.emplace(name, *same);
    }
    if (merged.empty()) return ops;
    py::list out;
    for (py::handle op : ops) {
        if (merged.count(op_name(op))) continue;
        Operation& reader = operation_of(op);
        py::list names(reader.input_names_);
        for (size_t i = 0; i < names.size(); ++i) {
            auto it = merged.find(text(names[i]));
            if (it != merged.end()) names[i] = py::str(it->second);
        }
        reader.input_names_ = names;
        out.append(op);
    }
    return out;
}

}  // namespace

void create_operators(Compile& c) {
    py::object graph = c.field("graph");
    py::list placeholders = ops_factory().attr("convert_and_create_placeholder_ops")(
        graph.attr("param_node")(), c.records(), is_module_graph(graph));
    py::list ops;
    for (py::handle op : placeholders) ops.append(op);
    py::dict param_vars = c.field("_param_vars");
    py::list constants = npu_factory().attr("convert_and_create_const_ops")(param_vars);
    for (py::handle op : constants) ops.append(op);
    py::object table = ops_factory().attr("TORCH_ATEN_OPS_MAP");
    // Every node is converted before a refusal ends the compile: the user meets all that the
    // converters refuse at once, with the refused kinds and records (a node without a record
    // is not converted).
    std::vector<NodeRefusal> refused;
    size_t at = 0;
    for (py::handle node : nodes_of(c)) {
        const size_t here = at++;
        const std::string kind = kind_of(node);
        if (is_structural_kind(kind) || !table.contains(py::str(kind)) || unrecorded(c, node) ||
            item(table[py::str(kind)], "func").is_none())
            continue;
        py::object op = converted_or_refused(c, node, kind, here, refused);
        if (op.is_none()) continue;
        c.node_of.emplace(&ir_operator(op), py::reinterpret_borrow<py::object>(node));
        ops.append(op);
    }
    if (c.kinds_refused || !refused.empty() || !c.record_refusals.empty()) refuse_all(c, refused);
    // A converter may rewrite a constant's record (an arithmetic operand broadcast to the
    // other's shape while compiling, which its command then reads in full): each constant
    // takes its record as the converters left it.
    for (py::handle op : constants) {
        py::object record = param_vars[op.attr("name")];
        py::object attrs = op.attr("attrs");
        attrs[py::str("value")] = item(record, "value");
        attrs[py::str("op_torch_shape")] = item(record, "shape");
    }
    ops = one_constant_per_parameter(c, ops, constants);
    c.set_field("_ops", ops);
    c.set_field("_input_ops", placeholders);
    // A compile that keeps no graph reads nothing of the module from here on, and a
    // constant's values only through its operator: the module and the records' views of
    // the weights go, so that each weight goes as its operator lets its values go.
    if (c.keeps_graph()) return;
    c.released_module_names = module_names(c.field("script_module"));
    c.set_field("script_module", py::none());
    for (py::handle op : constants) param_vars[op.attr("name")][py::str("value")] = py::none();
}

// `reader` reads `producer`: one link on each side.
void link(ir::Operator& producer, ir::Operator& reader) { producer.output_links().emplace_back(&reader); }

namespace {

// The names the operators and the model's outputs read.
std::set<std::string> names_read(Compile& c) {
    std::set<std::string> read;
    for (py::handle op : c.ops())
        for (py::handle n : operation_of(op).input_names_) read.insert(text(n));
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")()))
        for (py::handle real : real_names(c, debug_name(value))) read.insert(text(real));
    return read;
}

// The view type of one output of a multi-output operator type: SubGru of a Gru, SubSplit of
// a Split (one of its pieces); none for any other type.
const char* output_view_type(const std::string& type) {
    if (type == "Gru") return "SubGru";
    if (type == "Split") return "SubSplit";
    return nullptr;
}

// One view per output of a multi-output operator (a GRU's outputs, a Split's pieces) that
// an operator or a model output reads, named as the output (the name its readers resolve
// to: "<split>_output_<k>_split" for a piece) and placed right behind its operator; the
// outputs no one reads get none.
void add_output_views(Compile& c) {
    const std::set<std::string> read = names_read(c);
    py::list ops = c.ops(), placed;
    bool added = false;
    for (py::handle op : ops) {
        placed.append(op);
        const Operation& multi = operation_of(op);
        const char* view = output_view_type(multi.type_);
        if (!view) continue;
        py::list names(item(multi.attrs_, "output_tensor_names"));
        py::list shapes = multi.attrs_.contains("op_torch_shape") ? py::list(multi.attrs_["op_torch_shape"]) : py::list();
        for (size_t k = 0; k < names.size(); ++k) {
            if (!read.count(text(names[k]))) continue;
            py::dict attrs;
            attrs["sub_index"] = k;
            attrs["op_torch_shape"] = k < shapes.size() ? py::object(shapes[k]) : py::object(py::none());
            py::list reads;
            reads.append(py::str(multi.name_));
            placed.append(npu_factory().attr("create_op_directly")(view, names[k], reads, attrs));
            added = true;
        }
    }
    if (added) c.set_field("_ops", placed);
}

}  // namespace

void link_operators(Compile& c) {
    add_output_views(c);
    py::list ops = c.ops();
    const auto named = by_name(ops);
    for (py::handle op : ops) {
        Operation& reader = operation_of(op);
        std::vector<ir::Operator*> inputs;
        for (py::handle n : reader.input_names_) {
            auto it = named.find(text(n));
            if (it == named.end())
                fail("[BUG] operator " + reader.name_ + " reads " + text(n) + ", which no operator produces");
            inputs.push_back(&ir_operator(it->second));
            link(*inputs.back(), reader);
        }
        reader.set_input_operators(inputs);
    }
}

void apply_fused_classes(Compile& c) {
    driver::References references = c.references();
    py::object folds = import("npu_compiler.v150.torch_folds").attr("fused_class_list");
    c.hold_absorbed(driver::fuse_operators(c.ops(), folds, references, c.records()));
}

// The attributes a layout or copy operator made behind `source` takes over: its torch shape.
py::dict attrs_behind(const Operation& source) {
    py::dict attrs;
    if (source.attrs_.contains("op_torch_shape")) attrs["op_torch_shape"] = source.attrs_["op_torch_shape"];
    return attrs;
}

void add_output_copies(Compile& c) {
    py::list ops = c.ops(), copies;
    auto named = by_name(ops);
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")())) {
        for (py::handle real : real_names(c, debug_name(value))) {
            auto it = named.find(text(real));
            if (it == named.end())
                fail("[ERROR] model output " + text(real) + " is no tensor the NPU computes");
            py::object source = it->second;
            // Named by the output's position: the C source's output members carry these names.
            const std::string base = "output_" + std::to_string(py::len(copies));
            std::string name = base;
            for (int k = 1; named.count(name); ++k) name = base + "_" + std::to_string(k);
            Operation& from = operation_of(source);
            py::list reads;
            reads.append(from.name_);
            py::object copy = npu_factory().attr("create_op_directly")("Copy", name, reads, attrs_behind(from));
            ir::Operator& copied = ir_operator(copy);
            copied.set_input_operators({&from});
            link(from, copied);
            ops.append(copy);
            copies.append(copy);
            named.emplace(name, copy);
        }
    }
    c.set_field("_output_ops", copies);
}

bool is_layout_permute(const Operation& op) { return op.type_ == "Permute" && op.layout_type == "SpecForbidden"; }

// The operators whose shape step must have run before a layout permute's: its producer
// and, when its axis list is the inverse of a sibling's layout (a producer held in the
// model's order read by an element-wise consumer), every input of its first consumer that
// is no layout permute. A constant comes before every operator that computes, so a
// constant's permute placed behind it alone would read its sibling before the sibling
// has its layout.
std::vector<const ir::Operator*> axes_read_from(const Operation& producer, const Operation& first_consumer) {
    std::vector<const ir::Operator*> read{&producer};
    if (producer.data_format != "SAME" || first_consumer.layout_type != "LayoutIndependent") return read;
    for (const Operation* in : first_consumer.inputs())
        if (!is_layout_permute(*in)) read.push_back(in);
    return read;
}

// The consumers that asked for a permute of each producer, by the producer's name, in the
// list's order: one walk of the decisions, not one per producer.
using PermuteReaders = std::unordered_map<std::string, std::vector<py::object>>;
PermuteReaders readers_asking(const std::vector<std::pair<py::object, py::object>>& decisions) {
    PermuteReaders out;
    for (const auto& [consumer, info] : decisions)
        for (auto [producer_name, record] : py::reinterpret_borrow<py::dict>(info))
            if (truthy_setting(record["whether_insert"])) out[text(producer_name)].push_back(consumer);
    return out;
}

void insert_layout_permutes(Compile& c) {
    py::list ops = c.ops();
    py::object manager = layers().attr("OpsDataFormatManager");
    std::vector<std::pair<py::object, py::object>> decisions;
    PlaceNote note(c);
    for (py::handle op : ops)
        decisions.emplace_back(py::reinterpret_borrow<py::object>(op), passes::at_operator(ir_operator(op), &note, [&] {
                                   return manager.attr("get_permute_insert_info")(op, c.records());
                               }));
    const auto named = by_name(ops);
    const PermuteReaders asking = readers_asking(decisions);
    // Each operator's place in the list; a permute goes behind the last of the operators
    // it reads the axes of (all of them operators of the list), and the permutes placed
    // behind one operator follow it latest first.
    std::unordered_map<const ir::Operator*, size_t> place;
    for (size_t i = 0; i < ops.size(); ++i) place.emplace(&ir_operator(ops[i]), i);
    std::vector<std::vector<py::object>> behind_of(ops.size());
    py::dict groups = manager.attr("grouping_permute_ops")();
    for (auto [producer_name, permute_names] : groups) {
        py::object producer = named.at(text(producer_name));
        Operation& from = operation_of(producer);
        py::object permute_name = py::reinterpret_borrow<py::list>(permute_names)[0];
        py::list reads;
        reads.append(producer_name);
        py::object permute = npu_factory().attr("create_op_directly")("Permute", permute_name, reads, attrs_behind(from));
        Operation& layout = operation_of(permute);
        layout.layout_type = "SpecForbidden";
        layout.data_format = from.data_format == "NS" ? "SAME" : "NS";
        layout.set_input_operators({&from});
        std::vector<ir::Operator*> consumers, kept;
        const Operation* first_consumer = nullptr;
        const auto wanted = asking.find(text(producer_name));
        if (wanted != asking.end())
            for (const py::object& consumer : wanted->second) {
                Operation& reader = operation_of(consumer);
                if (!first_consumer) first_consumer = &reader;
                consumers.push_back(&reader);
                std::vector<ir::Operator*> inputs = reader.input_operators();
                for (ir::Operator*& in : inputs)
                    if (in == &from) in = &layout;
                reader.set_input_operators(inputs);
                py::list names(reader.input_names_);
                for (size_t i = 0; i < names.size(); ++i)
                    if (text(names[i]) == text(producer_name)) names[i] = permute_name;
                reader.input_names_ = names;
            }
        const std::unordered_set<const ir::Operator*> rewired(consumers.begin(), consumers.end());
        for (ir::Operator* reader : from.output_operators())
            if (!rewired.count(reader)) kept.push_back(reader);
        kept.push_back(&layout);
        from.set_output_operators(kept);
        layout.set_output_operators(consumers);
        const std::vector<const ir::Operator*> read =
            first_consumer ? axes_read_from(from, *first_consumer) : std::vector<const ir::Operator*>{&from};
        size_t behind = 0;
        for (const ir::Operator* op : read) {
            const auto at = place.find(op);
            if (at != place.end()) behind = std::max(behind, at->second);
        }
        behind_of[behind].push_back(permute);
    }
    py::list placed;
    for (size_t i = 0; i < ops.size(); ++i) {
        placed.append(ops[i]);
        for (auto it = behind_of[i].rbegin(); it != behind_of[i].rend(); ++it) placed.append(*it);
    }
    if (PySequence_SetSlice(ops.ptr(), 0, PY_SSIZE_T_MAX, placed.ptr()) != 0) throw py::error_already_set();
}

void settle_contents(Compile& c) {
    // One sweep settles every operator: a converter's gen_shape reads its records, which
    // hold every shape already; a placeholder is fed the NPU shape its record gave it.
    PlaceNote note(c);
    driver::settle_shapes(
        c.op_list(), [](const driver::Op& o) { return item(o.model().attrs_field(), "npu_input_shape"); }, false,
        &note);
    for (const driver::Op& o : c.op_list()) passes::at_operator(o.model(), &note, [&] { driver::op::set_ref_info(o); });
}

void settle_operators(Compile& c) {
    settle_contents(c);
    PlaceNote note(c);
    ir::CompileGraph& g = c.graph();
    // with keep_graph false, each weight's float values go once its last reader has laid
    // it out, its codes alone staying
    driver::lay_out_weights(g, c.settings(), c.keeps_graph(), &note);
    passes::size_scratch(g, c.settings(), &note);
}

}  // namespace npu::torch_driver
