// npu_compiler.platform.d100_driver: the first generation's compile driver: one compile of
// a frozen graph to the native library's image, as a list of passes, and the parcel the
// packers take.
#include "bind_compile.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"

using namespace npu;
using namespace npu::d100;

namespace {

// The passes in running order, each working on what the earlier ones left. Interface places, for
// instance, are reserved before write_operators, because the writing would otherwise fill the
// input and output areas in graph order rather than in the order the image lists them.
PassList compile_passes() {
    return {
        {"check the settings", "checks", check_settings},
        {"load the model", "checks", load_model},
        {"check operation types", "checks", check_model},
        {"reset the compile state", "checks", reset_compile_state},
        {"build the operator list", "graph", build_operator_list},
        {"hold the graph without the constants' contents", "graph", hold_graph_without_contents},
        {"run the rewrite rules", "graph", rewrite_graph},
        {"settle shapes and contents", "shapes", settle_operators},
        {"merge operator patterns", "shapes", merge_patterns},
        {"expand, place and prune", "shapes", expand_and_prune},
        {"place the model's inputs and outputs", "write", place_interface},
        {"write data, commands and records", "write", write_operators},
        {"let the operators' values go", "write", drop_values},
        {"sequence the command chain", "sequence", sequence_operators},
        {"plan groups", "sequence", plan_groups},
        {"flush the image", "write", flush_image},
    };
}

const PassList& pass_list() {
    // Built on first use and never deleted, so no destructor runs for it at process exit;
    // process_ops and bind_passes share this one list.
    static const PassList* list = new PassList(compile_passes());
    return *list;
}

// Ends the native image and removes its directory when a compile stopped half-way.
void close(DriverState& s) {
    // None means no image is open, so closing twice does nothing the second time.
    if (s.image_dir.is_none()) return;
    // the compile failed already: the end of its image reports nothing more
    try {
        // The writer ends before its directory goes; a standard exception from it is swallowed so
        // that the cleanup below still runs.
        native::native_writer().exit();
    } catch (const std::exception&) {
    }
    s.image_dir.attr("cleanup")();
    s.image_dir = py::none();
}

}  // namespace

NPU_MODULE(d100_driver, m) {
    m.doc() = "The first-generation compile driver.";
    py::class_<DriverState> cls(m, "CompileDriver", py::dynamic_attr());
    cls.def(py::init<>());
    cls.def(
        "process_ops",
        [](py::object self, py::object input_data, py::object graph, bool keep_graph) {
            DriverState& s = self.cast<DriverState&>();
            // An image still open from an earlier run on this object is ended first, while the
            // state still names its directory.
            close(s);
            s.keep_graph = keep_graph;
            s.graph = keep_graph ? py::object(graph) : driver::taken_over(graph);
            s.input_data = input_data;
            // The state outlives a run, so what the last compile left is cleared before the new
            // one reads it: a driver used twice starts with an empty operator list and no output
            // marks.
            s.frames_checked = py::none();
            s.input_order.clear();
            if (s.compile) s.compile->graph.assign_order({});
            s.outputs = OutputMarks();
            s.head = py::none();
            Compile c(self);
            // the operators' steps decide by the settings read at the compile's entry
            firstgen::CompileSettingsScope for_this_compile(firstgen::compile_settings_slot(), c.settings().firstgen);
            EntrySettings entry(s, c.settings().firstgen);
            driver::StageClock clock;
            try {
                driver::run_timed(c, pass_list(), clock);
            } catch (...) {
                // Only a failed run closes here; after a success the image stays as the passes
                // left it, until close or the next process_ops. The bare rethrow keeps the
                // exception's own type for the caller.
                close(s);
                throw;
            }
        },
        py::arg("input_data") = py::none(), py::kw_only(), py::arg("graph") = py::none(),
        py::arg("keep_graph") = true);
    // Works from the state held by this same object, so process_ops has to have run on it first.
    cls.def("pack_into_parcel", [](py::object self) {
        Compile c(self);
        return build_parcel(c);
    });
    cls.def("close", [](DriverState& s) { close(s); });
    // A new Python list on each read: changing it does not change the compile's own list.
    cls.def_property_readonly("_ops", [](DriverState& s) {
        py::list out;
        for (firstgen::Operator* op : listed_operators(s)) out.append(host_of(*op));
        return out;
    });
    cls.def("operators_with_commands", [](DriverState& s) {
        int64_t n = 0;
        for (firstgen::Operator* op : listed_operators(s)) n += writes_commands(*op) ? 1 : 0;
        return n;
    });
    m.def("check_settings", [] { check_config(npu::config()); },
          "Refuses the settings of Config that no d100 compile takes (FLOAT_SIZE and CTYPES_FLOAT other than 2 "
          "and ctypes.c_uint16, a non-boolean ACT_FUNC_USE_NPU) with an \"[ERROR] \" line; reads no model. "
          "process_ops runs the same check first.");
    m.def("operation_types", [] { return operation_types(true); },
          "The operation factory a d100 load checks a graph's types against: get_op_by_type answers None for "
          "a type whose family is not built yet (a batch norm passes when Config.FUSE_BN folds it at load).");
    // Takes the same list process_ops runs, so a pass added to compile_passes reaches both.
    driver::bind_passes(m, cls, pass_list());
}
