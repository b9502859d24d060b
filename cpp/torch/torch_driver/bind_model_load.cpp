// The first passes of a PyTorch compile at the host's edge: a fresh compile's services, and
// the traced TorchScript file checked and loaded (or the module the host gave taken).
#include "bind_torch_nodes.hpp"
#include "common/quoted_text.hpp"
#include "host/torchscript_node_host.hpp"
#include "model_file.hpp"

namespace npu::torch_driver {

void fresh_compile(Compile& c) {
    driver::renew_services(c.driver(), import("npu_compiler.v120.reference_tracker").attr("ReferenceTracker"),
                           import("npu_compiler.v150.dependency_tracker").attr("DependencyTracker"),
                           import("npu_compiler.v122.memory_planner").attr("MemoryPlanner"));
    c.fill_compile_context(config(), "torch");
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

// A module of its own with the host's module's code and state (saved and loaded back in memory).
py::object private_copy(py::handle module) {
    py::object buffer = import("io").attr("BytesIO")();
    py::module_ jit = import("torch").attr("jit");
    jit.attr("save")(module, buffer);
    buffer.attr("seek")(0);
    return jit.attr("load")(buffer, py::arg("map_location") = "cpu");
}

}  // namespace

py::object loaded_module(const std::string& path) {
    // torch marks TorchScript deprecated on every load; the warning says nothing about the model.
    py::module_ warnings = import("warnings");
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    warnings.attr("simplefilter")("ignore", import("builtins").attr("DeprecationWarning"));
    try {
        // torch's C++ warnings of the load (its TorchScript compiler's) bypass the filter above:
        // descriptor 2 is held while it runs and dropped after it, passed on should it crash
        py::object module = import("npu_compiler.process")
                                .attr("called_with_output_dropped")(import("torch").attr("jit").attr("load"), path,
                                                                     py::arg("map_location") = "cpu");
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        return module;
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

void refuse_records_a_save_misreads(const Compile& c) {
    try {
        check_archive_file(c.settings().model_path, inflated, DebugRecords::kinds);
    } catch (const Error& e) {
        throw CompileExit("[ERROR] " + escaped(c.settings().model_path, '\n') + " is not a TorchScript model: " + e.what());
    }
}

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

// Whether the npuc process has noted SIGINT, SIGTERM or SIGHUP. torch's loader turns the
// handler's KeyboardInterrupt inside it into an error of its own (no reason given, or a
// module without its methods): the compile then ends as interrupted, not as a refusal of
// the file. Outside npuc's process nothing is ever noted.
bool interrupt_noted() {
    return truthy_setting(import("npu_compiler.process").attr("interrupted")());
}

namespace {

// A module made with torch.jit.script is refused at the load in one line that says to trace
// it, before its control flow and untraced kinds (aten::conv2d) are refused one by one.
// It shows by control flow, which tracing never records, or by the source range of its
// first node that has one of how the module was made: a range the save placed in its own
// code (a constant torch.jit.freeze made, which torch marks "Serialized") tells nothing.
void refuse_scripted(const Compile& c) {
    const std::vector<py::object> nodes = every_graph_node(c);
    std::string why;
    for (const py::object& node : nodes) {
        const std::string kind = kind_of(node);
        if (is_scripted_kind(kind)) {
            why = "its forward holds " + kind + ", control flow that tracing never records";
            break;
        }
    }
    for (size_t i = 0; why.empty() && i < nodes.size(); ++i) {
        const std::string range = node_debug_text(nodes[i], "sourceRange");
        if (range.empty() || is_serialized_source(range)) continue;
        if (is_scripted_source(range)) why = "its nodes' source is the script compiler's, not a trace's";
        break;
    }
    if (!why.empty()) throw CompileExit(scripted_refusal(escaped(c.settings().model_path, '\n'), why));
}

}  // namespace

void load_model(Compile& c) {
    py::object module = c.field("script_module");
    if (module.is_none()) {
        const std::string& path = c.settings().model_path;
        const std::string shown = escaped(path, '\n');
        if (!truthy_setting(import("os.path").attr("isfile")(path))) throw CompileExit("[ERROR] MODEL_FILE can't be found: " + shown);
        try {
            check_archive_file(path, inflated);
        } catch (const Error& e) {
            throw CompileExit("[ERROR] " + shown + " is not a TorchScript model: " + e.what());
        }
        try {
            module = loaded_module(path);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || interrupt_noted()) throw;
            throw CompileExit("[ERROR] " + shown + " is not a TorchScript model: " + torch_reason(text(e.value())));
        }
        c.module_from_file = true;
        ++c.file_loads;
        c.set_field("_model_md5", py::str(file_md5(path)));
    } else if (c.calibrating) {
        // the Q search rewires the module it is given: the host's own stays as it is
        module = private_copy(module);
    }
    // a module whose class defines no forward has no graph to compile
    if (!py::hasattr(module, "inlined_graph")) {
        if (interrupt_noted()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        throw CompileExit("[ERROR] " + escaped(c.settings().model_path, '\n') +
                          " holds no method forward: npuc compiles the forward of a traced module");
    }
    hold_module(c, module);
    refuse_scripted(c);
}

}  // namespace npu::torch_driver
