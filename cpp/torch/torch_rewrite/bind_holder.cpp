// The graph holder: the working copy of a TorchScript module, its inlined graph and the
// scratch file in a private directory; and the evaluations of the saved model.
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "bind_torch_graph.hpp"
#include "common/large_blocks.hpp"
#include "common/process_directories.hpp"

namespace npu::torch_rewrite {
namespace fs = std::filesystem;

namespace {

constexpr const char* SCRATCH_FILE = "temp_script_module.pth";
constexpr const char* SCRATCH_KIND = "torch";  // its directory: "npuc-torch-<pid>-XXXXXX"

// Runs `f` inside the host's context manager `context`, left however `f` ends.
template <class F>
auto within(py::object context, F&& f) {
    context.attr("__enter__")();
    try {
        auto out = f();
        context.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
    } catch (...) {
        context.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// Runs `f` with torch's deprecation warnings of TorchScript silenced: they say nothing
// about the model, and every pass saves and loads.
template <class F>
auto quietly(F&& f) {
    py::module_ warnings = import("warnings");
    return within(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")("ignore", import("builtins").attr("DeprecationWarning"));
        return f();
    });
}

ModelTraffic traffic;

void save_to(py::handle module, const std::string& path) {
    ++traffic.saves;
    quietly([&] {
        module.attr("save")(path);
        return 0;
    });
}

void inline_graph(py::handle graph) { torch().attr("_C").attr("_jit_pass_inline")(graph); }

// A directory of this process's own, named for it: one that a kill no handler saw left
// (an earlier process's, gone now) is removed first.
std::string new_private_directory() {
    const fs::path temp = fs::temp_directory_path();
    remove_stale_process_dirs(temp.string(), SCRATCH_KIND);
    std::string pattern = (temp / (process_dir_prefix(SCRATCH_KIND) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) fail_os("cannot make a temporary directory under " + temp.string());
    return pattern;
}

}  // namespace

ModelTraffic model_traffic() { return traffic; }

py::object load(const std::string& path) {
    ++traffic.loads;
    auto m = quietly([&] { return torch().attr("jit").attr("load")(path); });
    return m;
}

Holder::Holder(py::object module, bool copy) : script_module(std::move(module)) {
    dir = new_private_directory();
    path = (fs::path(dir) / SCRATCH_FILE).string();
    try {
        if (copy) {
            save_to(script_module, path);
            script_module = load(path);
        }
        graph = script_module.attr("graph");
        inline_graph(graph);
        places.record(graph);  // the inlined graph has its calls: torch knows each node's module
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        dir.clear();
        throw;
    }
}

namespace {
void report_cleanup(const std::error_code& err, const std::string& where) {
    try {
        py::print("Error during optimize graph cleanup: " + err.message() + ": '" + where + "'");
    } catch (...) {  // a host that is shutting down takes no more lines
    }
}
}  // namespace

Holder::~Holder() {
    if (dir.empty()) return;
    std::error_code err;
    if (fs::exists(path, err) && !fs::remove(path, err) && err) {
        report_cleanup(err, path);
        return;
    }
    if (fs::exists(dir, err)) fs::remove_all(dir, err);
    if (err) report_cleanup(err, dir);
}

void Holder::save() {
    unsaved = false;
    made_shapes.clear();  // the reload names the values afresh
    const NodePlaces::Carried carried = places.before_save(graph);
    save_to(script_module, path);
    // the copy saved goes before its successor is loaded: one copy of the weights at a time
    // (the passes let go of what they read of it before they save)
    graph = py::none();
    script_module = py::none();
    // and its small blocks' pages with it, not left as holes beside the successor's
    give_back_free_pages();
    script_module = load(path);
    graph = script_module.attr("graph");
    inline_graph(graph);
    places.after_load(carried, graph);
}

namespace {
bool is_torch_graph(py::handle value) { return py::isinstance(value, torch().attr("_C").attr("Graph")); }

void require_torch_graph(py::handle value, const char* where) {
    if (!is_torch_graph(value))
        throw py::type_error(std::string(where) + " takes a torch graph (torch._C.Graph), not " +
                             str_of(py::type::handle_of(value).attr("__name__")));
}
}  // namespace

void Holder::set_graph(py::object value) {
    require_torch_graph(value, "optimize_graph.graph");
    graph = std::move(value);
}

void Holder::finish_edits() {
    if (!unsaved) return;
    require_torch_graph(graph, "optimize_graph.finish_edits");
    unsaved = false;
    settle_as_reloaded(graph);
}

void Holder::refuse_at(py::handle node, const std::string& message) {
    failed_node = py::reinterpret_borrow<py::object>(node);
    fail(message);
}

bool Holder::planned(const std::function<void()>& plan) {
    try {
        plan();
        return true;
    } catch (const Error& e) {
        if (!collect_refusals || message_kind(e.what()) != MessageKind::refusal || failed_node.is_none()) throw;
        refusals.emplace_back(failed_node, e.what());
        failed_node = py::none();
        return false;
    }
}

namespace {

bool is_message(const std::string& text) {
    const MessageKind kind = message_kind(text);
    return kind == MessageKind::refusal || kind == MessageKind::bug;
}

// "AssertionError", "KeyError: 'w'": the failure as the host names it.
std::string failure_text(const std::string& type, const std::string& message) {
    return message.empty() ? type : type + ": " + message;
}

}  // namespace

void Holder::run_pass(const char* name, const std::function<void()>& pass) {
    current_node = py::none();
    std::string what;
    try {
        pass();
        current_node = py::none();
        return;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt) ||
            is_message(str_of(e.value())))
            throw;
        what = failure_text(str_of(e.type().attr("__name__")), str_of(e.value()));
    } catch (const Error& e) {
        if (is_message(e.what())) throw;
        what = failure_text(str_of(py::handle(host::exception_type(e.kind())).attr("__name__")), e.what());
    }
    std::string at;
    if (!current_node.is_none()) {
        const std::string first = first_output_name(current_node);
        at = " at node " + (first.empty() ? std::string("?") : first) + " (" + kind_of(current_node) + ")";
    }
    current_node = py::none();
    fail("[BUG] the graph optimiser's pass " + std::string(name) + " failed" + at + ": " + what);
}

py::list Holder::find_nodes_with_input(const std::string& name) const {
    py::list found;
    for (py::handle node : graph.attr("nodes")()) {
        for (py::handle value : node_inputs(node)) {
            if (debug_name(value) == name) {
                found.append(node);
                break;
            }
        }
    }
    return found;
}

py::dict Holder::model_inputs() const {
    py::list pairs(config_attr("INPUT_OPS").attr("items")());
    return torch_utils().attr("get_input_vars")(graph, pairs);
}

namespace {

// The saved model run once on random inputs with the value `name` as its output.
py::object evaluate(const std::string& path, py::handle inputs, const std::string& name) {
    py::object module = load(path);
    py::object graph = module.attr("graph");
    inline_graph(graph);
    py::object found;
    for (py::handle node : graph.attr("nodes")()) {
        for (size_t i = 0, count = output_count(node); i < count && !found; ++i) {
            py::object value = output_at(node, i);
            if (debug_name(value) == name) found = value;
        }
        if (found) break;
    }
    if (!found) fail("");
    graph.attr("eraseOutput")(0);
    graph.attr("registerOutput")(found);
    py::list args;
    for (auto [key, record] : py::reinterpret_borrow<py::dict>(inputs)) args.append(torch().attr("randn")(item(record, "shape")));
    return module(*py::tuple(args));
}

}  // namespace

py::dict inputs_dict(py::handle inputs) {
    if (PyDict_Check(inputs.ptr())) return py::reinterpret_borrow<py::dict>(inputs);
    if (py::isinstance(inputs, py::module_::import("collections.abc").attr("Mapping"))) return py::dict(py::reinterpret_borrow<py::object>(inputs));
    fail_type("model_inputs_info must be a mapping of the model inputs' records, not " +
              str_of(py::type::handle_of(inputs).attr("__name__")));
}

py::object output_shape(const std::string& path, py::handle given, const std::string& name) {
    const py::dict inputs = inputs_dict(given);
    if (inputs.contains(py::str(name))) return item(inputs[py::str(name)], "shape");
    return evaluate(path, inputs, name).attr("size")();
}

py::object output_value(const std::string& path, py::handle given, const std::string& name) {
    const py::dict inputs = inputs_dict(given);
    if (inputs.contains(py::str(name))) return item(inputs[py::str(name)], "shape");
    return evaluate(path, inputs, name);
}


namespace {

// Runs `f` with autograd off: the survey and the passes read values, never gradients,
// and a run that records them keeps every activation alive until it ends.
template <class F>
auto without_grad(F&& f) {
    return within(torch().attr("no_grad")(), std::forward<F>(f));
}

// The graph's first input is the module object when the graph is a module's method.
bool reads_module(py::handle graph) {
    py::list values(graph.attr("inputs")());
    return py::len(values) > 0 && py::isinstance(values[0].attr("type")(), torch().attr("_C").attr("ClassType"));
}

}  // namespace

namespace {

// `value` of the copy as the run's result: its size, read where it is made, for a tensor of
// `sizes_only` (the run then holds no tensor past its last reader), else the value itself.
py::object result_of(py::handle copy, const py::object& value, const std::string& name,
                     const std::set<std::string>& sizes_only) {
    if (!sizes_only.count(name) || !py::isinstance(value.attr("type")(), torch().attr("_C").attr("TensorType")))
        return value;
    py::object size = new_node(copy, "aten::size", {value});
    output_of(size).attr("setType")(torch().attr("_C").attr("ListType").attr("ofInts")());
    size.attr("insertAfter")(value.attr("node")());
    return output_of(size);
}

// The configured shapes of the model inputs among `names`, by name; the other names go
// to `wanted`, the values a run computes.
py::dict configured_shapes(py::handle inputs, const std::vector<std::string>& names, std::set<std::string>& wanted) {
    py::dict out, given = py::reinterpret_borrow<py::dict>(inputs);
    for (const std::string& n : names) {
        if (given.contains(py::str(n))) out[py::str(n)] = item(given[py::str(n)], "shape");
        else wanted.insert(n);
    }
    return out;
}

}  // namespace

py::dict evaluate_in(py::handle module, py::handle graph, py::handle inputs, const std::vector<std::string>& names,
                     const std::set<std::string>& sizes_only, GraphUse use) {
    std::set<std::string> wanted;
    py::dict out = configured_shapes(inputs, names, wanted);
    if (wanted.empty()) return out;
    // A copy numbers its unnamed values afresh: its values are found at the places of
    // the original's. A spent graph is rewired itself (the copy would stand beside it for
    // the run: some MiB of nodes for a model of a few hundred).
    py::object copy = use == GraphUse::spent ? py::reinterpret_borrow<py::object>(graph) : graph.attr("copy")();
    std::vector<py::object> found;
    std::vector<std::string> found_names;
    py::list nodes(graph.attr("nodes")()), copied(copy.attr("nodes")());
    if (py::len(nodes) != py::len(copied)) fail("[BUG] a copy of the model's graph has other nodes");
    for (size_t k = 0; k < nodes.size(); ++k) {
        const size_t count = output_count(nodes[k]);
        for (size_t i = 0; i < count; ++i) {
            const std::string n = debug_name(output_at(nodes[k], i));
            if (!wanted.count(n)) continue;
            wanted.erase(n);
            found.push_back(result_of(copy, output_at(copied[k], i), n, sizes_only));
            found_names.push_back(n);
        }
    }
    if (!wanted.empty()) fail("");
    py::object ret = copy.attr("return_node")();
    py::object tuple = new_node(copy, "prim::TupleConstruct", found);
    py::list types;
    for (const py::object& v : found) types.append(v.attr("type")());
    output_of(tuple).attr("setType")(torch().attr("_C").attr("TupleType")(types));
    tuple.attr("insertBefore")(ret);
    const size_t outputs = py::len(py::list(copy.attr("outputs")()));
    for (size_t i = 0; i < outputs; ++i) copy.attr("eraseOutput")(0);
    copy.attr("registerOutput")(output_of(tuple));
    py::list args;
    if (reads_module(copy)) args.append(module.attr("_c"));
    for (auto [key, record] : py::reinterpret_borrow<py::dict>(inputs)) args.append(torch().attr("randn")(item(record, "shape")));
    ++traffic.runs;
    py::tuple results = without_grad([&] {
        return py::tuple(torch().attr("_C").attr("_jit_interpret_graph")(copy, py::tuple(args)));
    });
    for (size_t i = 0; i < found_names.size(); ++i) out[py::str(found_names[i])] = results[i];
    return out;
}

py::object shape_in(py::handle values, const std::string& name) {
    py::object v = values[py::str(name)];
    return is_tensor(v) ? py::object(v.attr("size")()) : v;
}

// A pass evaluates before its first edit, the held graph as the passes before it left it:
// the run is of a copy of that graph over the held module, so no second copy of the model
// is loaded.
void PassInputs::evaluate(const Holder& h, const std::vector<std::string>& names,
                          const std::set<std::string>& sizes_only) {
    evaluated = evaluate_in(h.script_module, h.graph, inputs, names, sizes_only, GraphUse::kept);
    give_back_free_pages();  // the run's copy of the graph and its values are gone
}

py::object PassInputs::shape(const Holder& h, py::handle value) const {
    const std::string name = debug_name(value);
    if (evaluated.contains(py::str(name))) return shape_in(evaluated, name);
    return shape_in(evaluate_in(h.script_module, h.graph, inputs, {name}, {name}), name);
}

bool PassInputs::is_parameter(py::handle value) const {
    py::str name(debug_name(value));
    return parameters.contains(name) && state.contains(parameters[name]);
}

namespace {

// Whether `node` swaps the two axes of a matrix: aten::t, or aten::transpose of two
// constant axes that are 0 and 1 of a rank-2 tensor, in either order, counted from
// either end.
bool swaps_matrix_axes(py::handle node, size_t rank) {
    const std::string kind = kind_of(node);
    if (kind == "aten::t") return py::len(inputs_of(node)) == 1 && rank == 2;
    if (kind != "aten::transpose" || py::len(inputs_of(node)) != 3 || rank != 2) return false;
    std::set<int64_t> axes;
    for (size_t i : {1, 2}) {
        py::object v = constant_input(node, i);
        if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) return false;
        const int64_t a = v.cast<int64_t>();
        axes.insert(a < 0 ? a + 2 : a);
    }
    return axes == std::set<int64_t>{0, 1};
}

}  // namespace

std::string PassInputs::held_as(py::handle value) const {
    const std::string name = debug_name(value);
    if (is_parameter(value)) return "parameter " + py::str(parameters[py::str(name)]).cast<std::string>();
    // a matrix parameter transposed (by the user's transpose or by a pass's) holds the same
    // values wherever it is made
    py::object node = value.attr("node")();
    if (py::len(inputs_of(node)) >= 1) {
        py::object source = input_of(node, 0);
        if (is_parameter(source)) {
            const size_t rank = py::len(state[parameters[py::str(debug_name(source))]].attr("size")());
            if (swaps_matrix_axes(node, rank)) return "transposed " + held_as(source);
        }
    }
    return "value " + name;
}

py::object PassInputs::tensor(const Holder& h, py::handle value) const {
    const std::string name = debug_name(value);
    if (is_parameter(value)) return state[parameters[py::str(name)]];
    py::object v = evaluated.contains(py::str(name)) ? py::object(evaluated[py::str(name)])
                                                     : py::object(evaluate_in(h.script_module, h.graph, inputs, {name})[py::str(name)]);
    return is_tensor(v) ? py::object(v.attr("clone")().attr("detach")()) : py::object(py::none());
}

PassInputs::PassInputs(const Holder& h, bool evaluates)
    : state(h.script_module.attr("state_dict")()),
      parameters(torch_utils().attr("gen_getattr_full_name_dict")(h.graph, state)),
      inputs(evaluates ? h.model_inputs() : py::dict()) {}

}  // namespace npu::torch_rewrite
