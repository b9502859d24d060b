// npu_compiler.platform.torch_driver: the PyTorch compile driver, CompileDriver. A traced
// TorchScript model compiles through this module's front-end passes and the pass list
// every driver shares; the entries are those of the TensorFlow drivers: process_ops,
// quant_ops (the fixed-point calibration, torch_qsearch), pack_into_parcel.
#include "bind_compile.hpp"
#include "common/large_blocks.hpp"
#include "input_layout.hpp"
#include "node_arguments.hpp"
#include "host/python_host.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"
#include "pipeline/driver_passes/stage_clock.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

using driver::PassList;

// The front end: the model loaded, checked and converted, its operators linked, fused and
// given their output copies and layout permutes.
std::vector<driver::Pass<Compile>> front_passes() {
    return {driver::element_size_check<Compile>("load"),
            {"fresh compile", "load", &fresh_compile},
            {"load the TorchScript model", "load", &load_model},
            {"check node kinds", "checks", &check_node_kinds},
            {"check input shapes", "checks", &check_input_shapes},
            {"optimise the graph", "rewrites", &optimise_graph},
            {"seed value records", "shapes", &seed_records},
            {"infer value records", "shapes", &infer_records},
            {"create operators", "shapes", &create_operators},
            {"link operators", "shapes", &link_operators},
            {"apply fused classes", "shapes", &apply_fused_classes},
            {"add output copies", "roles", &add_output_copies},
            {"insert layout permutes", "roles", &insert_layout_permutes}};
}

driver::Pass<Compile> role_pass() { return {"assign I/O roles", "roles", &assign_roles}; }

const PassList<Compile>& compile_passes() {
    static const PassList<Compile> passes = driver::joined<Compile>({
        front_passes(),
        {{"settle operators", "shapes", &settle_operators}, role_pass()},
        driver::dependency_passes<Compile>("roles"),
        {driver::constant_marking<Compile>("roles"),
         {"plan memory", "planning", &plan_memory},
         {"generate and chain commands", "commands", &generate_commands},
         driver::stream_read_check<Compile>("commands"), driver::named_weight_check<Compile>("commands")},
    });
    return passes;
}

// A calibration runs the front end and settles shapes and contents, then the Q search over
// the operators it made: their weights are not laid out, so the constants hold their float
// values still.
const PassList<Compile>& calibration_passes() {
    static const PassList<Compile> passes = driver::joined<Compile>(
        {front_passes(), {{"settle contents", "shapes", &settle_contents}, role_pass()}});
    return passes;
}

// For the compile's lifetime: torch's operations on one thread of the caller's (the shape
// stage runs small operations node by node, which torch's pool of a thread per core only
// slows: the pool's start and hand-overs cost more than the work), and the cycle collector
// off (torch's import, when the compile is the first to load torch, and the operator
// graph the compile builds make long-lived objects and next to no cyclic garbage). Both as
// they were afterwards, the thread count only where torch is loaded by then.
class CompileScope {
public:
    CompileScope() : gc_(import("gc")), collecting_(gc_.attr("isenabled")().cast<bool>()) {
        gc_.attr("disable")();
        try {
            torch_ = import("torch");
            threads_ = torch_.attr("get_num_threads")();
            torch_.attr("set_num_threads")(1);
        } catch (...) {
            restore();
            throw;
        }
    }
    ~CompileScope() {
        try {
            restore();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring torch's threads after a compile");
        }
    }
    CompileScope(const CompileScope&) = delete;
    CompileScope& operator=(const CompileScope&) = delete;

private:
    void restore() {
        if (threads_) torch_.attr("set_num_threads")(threads_);
        if (collecting_) gc_.attr("enable")();
    }
    py::module_ gc_;
    bool collecting_;
    py::object torch_, threads_;
};

// Runs `passes`, then `after` (none: nothing); a fault that ends the compile prints its line
// and raises SystemExit(1).
py::object run(Compile& c, const PassList<Compile>& passes, py::object (*after)(Compile&) = nullptr) {
    driver::StageClock clock;
    CompileScope scope;
    try {
        driver::run_timed(c, passes, clock);
        return after ? after(c) : py::object(py::none());
    } catch (const CompileExit& e) {
        print_line(e.what());
        PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        throw py::error_already_set();
    } catch (const Error& e) {
        if (c.failed_node.is_none()) throw;
        PyErr_SetString(host::exception_type(e.kind()), e.what());
        py::error_already_set raised;
        place_refusal(c, raised);
        throw raised;
    } catch (py::error_already_set& e) {
        place_refusal(c, e);
        throw;
    }
}

}  // namespace

NPU_MODULE(torch_driver, m) {
    py::dict ns;
    py::object cls = make_class(m, "CompileDriver", ns,
                                "Compiles a traced TorchScript model (Config.CONFIG_DIR/MODEL_FILE, or the module "
                                "given to process_ops) into a parcel for the packers.");
    def_method(cls, "__init__", [](py::object self) {
        for (const char* name : {"_ops", "_input_ops", "_output_ops"}) py::setattr(self, name, py::list());
        py::setattr(self, "outputs", py::dict());
        for (const char* name : {"script_module", "graph", "_compile_graph", "_reference_tracker",
                                 "_dependency_tracker", "_memory_planner"})
            py::setattr(self, name, py::none());
        py::setattr(self, "_model_md5", py::str(""));
    });
    // `model`, a loaded TorchScript module, is compiled in place of CONFIG_DIR/MODEL_FILE;
    // `input_data` maps forward arguments to shapes ahead of INPUT_OPS. With `keep_graph`
    // false (npuc's compile, which reads nothing of the operators afterwards), each
    // weight's float values go once it is laid out and its codes as the one parcel
    // takes them.
    def_method(cls, "process_ops", [](py::object self, py::object input_data, py::object model, bool keep_graph) {
        py::setattr(self, "script_module", model);
        Compile c(self);
        c.keep_graph(keep_graph);
        c.input_data = input_data;
        run(c, compile_passes());
    }, py::arg("input_data") = py::none(), py::kw_only(), py::arg("model") = py::none(),
       py::arg("keep_graph") = true);
    // The fixed-point calibration over the feature lines of IN_FEATS_FILE: the Q records of
    // every weight and layer output, tuned, each operator given its Q. A module the host
    // gives is copied first; the search rewires the copy.
    def_method(cls, "quant_ops", [](py::object self, py::object input_data, py::object model) {
        py::setattr(self, "script_module", model);
        Compile c(self);
        c.keep_graph(true);  // the search reads every weight's values
        c.input_data = input_data;
        c.calibrating = true;
        return run(c, calibration_passes(), &calibrate);
    }, py::arg("input_data") = py::none(), py::kw_only(), py::arg("model") = py::none());
    def_method(cls, "pack_into_parcel", [](py::object self) { Compile c(self);
        return build_parcel(c); });
    def_method(cls, "close", [](py::object) {});
    driver::bind_passes(m, cls, compile_passes());
    driver::bind_operator_count(cls);
    m.def("map_large_blocks", [](std::size_t threshold) { return map_large_blocks(threshold); },
          py::arg("threshold") = LARGE_BLOCK_BYTES,
          "Has the C allocator map every block of `threshold` bytes and more on its own for the rest of the "
          "process, so that each goes back to the system when freed (npuc sets it for the compile, as for a "
          "frozen graph's). Whether the C library took the setting.");
    py::tuple structural(structural_kinds().size());
    for (size_t i = 0; i < structural_kinds().size(); ++i) structural[i] = py::str(std::string(structural_kinds()[i]));
    m.attr("STRUCTURAL_KINDS") = structural;
    // The arguments each converter reads, by node kind: one list of argument names per form
    // (node_arguments.hpp), for the host to set beside torch's own schemas.
    py::dict arguments_read;
    for (const arguments::Signature& s : arguments::signatures()) {
        py::list names;
        for (const arguments::Argument& a : s.arguments) names.append(a.name);
        if (!arguments_read.contains(s.kind)) arguments_read[s.kind] = py::list();
        py::list(arguments_read[s.kind]).append(names);
    }
    m.attr("NODE_ARGUMENTS") = arguments_read;
}
