// npu_compiler.v120.graphdef_driver: the TensorFlow compile driver, CompileDriver.
// Every method is a thin call of its pass (passes.hpp) on a Compile that reads the
// settings once; process_ops and quant_ops run their pass lists (pipeline.cpp), and the
// methods that run one listed pass are bound from the list.
#include "common/large_blocks.hpp"
#include "common/quoted_text.hpp"
#include "host/python_host.hpp"
#include "common/errors.hpp"
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/driver_passes/attribute_rules.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"

using namespace npu;
using namespace npu::graphdef_driver;

namespace {

// These three checks judge their arguments alone. The unnamed first parameter is the driver
// instance, which none of them reads, so no Compile is built and the driver's settings play no
// part in the outcome.
void bind_checks(py::handle cls) {
    def_method(cls, "check_ops_type", [](py::object, py::object nodes) { return check_operation_types(nodes); },
               py::arg("nodes"));
    def_method(cls, "check_input_ops", [](py::object, py::object nodes, py::object input_ops) {
        return check_graph_inputs(nodes, input_ops);
    }, py::arg("nodes"), py::arg("input_ops"));
    // Unlike the two checks above, this one hands nothing back: the host gets None when the states
    // pass, so a refusal can reach it only as a raised error.
    def_method(cls, "check_state_ops", [](py::object, py::object input_ops, py::object output_ops) {
        check_states(op_list(input_ops), op_list(output_ops));
    }, py::arg("input_ops"), py::arg("output_ops"));
}

// preprocess and _fuse_ops work through a Compile made over the driver for that one call, while
// _match_pattern needs only the operators and the pattern it is given.
void bind_operator_list(py::handle cls) {
    def_method(cls, "preprocess", [](py::object self, py::object nodes, py::object input_ops, py::object input_data,
                                     py::object output_ops) {
        Compile c(self);
        return build_operators(c, nodes, input_ops, input_data, output_ops);
    }, py::arg("nodes"), py::arg("input_ops"), py::arg("input_data"), py::arg("output_ops"));
    // The host gets None from this call, so a caller has to look for the effect of the fusion in
    // the objects it already holds, not in a return value.
    def_method(cls, "_fuse_ops", [](py::object self, py::object graph_ops) {
        Compile c(self);
        fuse_operators(c, graph_ops);
    }, py::arg("graph_ops"));
    def_method(cls, "_match_pattern", [](py::object, py::object ops, py::object pattern) {
        return match_pattern(ops, pattern);
    }, py::arg("ops"), py::arg("pattern"));
}

// set_io_type and _get_const_ops work on the list they are handed; the other two methods go
// through the driver. A caller that passes a list of its own to all four can therefore get answers
// about two different lists.
void bind_roles(py::handle cls) {
    def_method(cls, "set_io_type", [](py::object, py::object ops_list, py::object input_op_names,
                                      py::object output_op_names) {
        driver::assign_io_roles(ops_list, input_op_names, output_op_names);
    }, py::arg("ops_list"), py::arg("input_op_names"), py::arg("output_op_names"));
    def_method(cls, "_get_const_ops", [](py::object, py::object ops) { return to_host_list(const_operators(op_list(ops))); },
               py::arg("ops"));
    // Both read the driver's own list, whatever list they are given.
    def_method(cls, "_get_input_ops", [](py::object self, py::object) {
        return to_host_list(input_operators(Compile(self)));
    }, py::arg("ops"));
    def_method(cls, "_get_output_ops", [](py::object self, py::object) {
        return to_host_list(output_operators(Compile(self)));
    }, py::arg("ops"));
}

// Binds one placement step as one host method. The step is a template argument, not a captured
// value, so the lambda captures nothing and each instantiation calls its step directly. A new step
// has to have exactly this signature to be bound here.
template <void (*Step)(Compile&, const OpList&, Planner&)>
void bind_memory_step(py::handle cls, const char* method) {
    def_method(cls, method, [](py::object self, py::object ops, py::object memory_planner) {
        Compile c(self);
        // The wrapper is made anew for each call and is gone at its end, so between two steps only
        // the host's own memory_planner object can carry anything over. A host that runs the steps
        // one by one should pass the same object to each.
        Planner planner(memory_planner);
        Step(c, op_list(ops), planner);
    }, py::arg("ops"), py::arg("memory_planner"));
}

// Binding runs nothing: the order of these lines sets no order of execution, and a host that calls
// the steps singly chooses the order itself.
void bind_memory_plan(py::handle cls) {
    bind_memory_step<&place_static>(cls, "_process_ops_static_data_memory");
    bind_memory_step<&place_dynamic>(cls, "_process_ops_dynamic_data_memory");
    bind_memory_step<&place_activation_tables>(cls, "_process_ops_active_table_memory");
    bind_memory_step<&place_caches>(cls, "_process_ops_cache_memory");
}

// The two checks judge the GraphDef the driver holds at the time of the call, not a file, so a
// graph has to be in place before they mean anything. The NameRole tells the shared check which
// setting to name when a configured name is lacking.
void bind_loading(py::handle cls) {
    def_method(cls, "check_input_config", [](py::object self, py::object input_ops) {
        check_configured_names(Compile(self).graph_def(), input_ops, NameRole::Input);
    }, py::arg("input_ops"));
    def_method(cls, "check_output_config", [](py::object self, py::object output_ops) {
        check_configured_names(Compile(self).graph_def(), output_ops, NameRole::Output);
    }, py::arg("output_ops"));
    def_method(cls, "parse_pb", [](py::object self, py::object pb_file, py::object cal_md5) {
        Compile c(self);
        // The flag is taken by the host's own truth rules, so 1 or a non-empty string asks for the
        // digest as True does. It is settled before the load, so a value whose truth test raises
        // ends the call before the file is opened.
        const bool with_md5 = truthy(cal_md5);
        // The empty ModelFile makes the loader read and parse the path itself. `with_md5` goes to
        // the load and to publish alike, and the two must agree: one decides whether a digest is
        // taken, the other is told whether there is one. The time is charged to the compile's own
        // clock.
        c.publish(load_frozen_graph(str_of(pb_file), c.load_settings(), ModelFile{}, with_md5, c.clock()), with_md5);
    }, py::arg("pb_file"), py::arg("cal_md5") = true);
}

// Everything bound here belongs to the module, not to the class, so a host can read and load a
// graph before any driver exists and then hand the result to process_ops or quant_ops as `graph`.
void bind_loader(py::module_& m) {
    // SimpleNamespace as the base gives attributes that can be written, which the take-over
    // depends on: the entry that receives the graph sets graph_def to None on this very object,
    // and an immutable tuple would not allow that.
    make_class(m, "LoadedGraph", import("types").attr("SimpleNamespace"), py::dict(),
               py::str("A loaded frozen graph: graph_def, the rewritten GraphDef; md5, the file's MD5; "
                       "input_order, the configured inputs in the order their nodes stand in the file; interface, "
                       "the model's ModelInterface, which a driver given the graph compiles by. A driver entry "
                       "given it takes the GraphDef over and leaves None in its place."));
    make_class(m, "ModelInterface", import("types").attr("SimpleNamespace"), py::dict(),
               py::str("A model's interface as its load found it: inputs, input name -> full shape, in the order "
                       "the nodes stand in the file; outputs, the output names in the model's output order."));
    m.def("read_graph_def", [](py::object path, bool md5, std::size_t run_bytes, bool hold_contents) {
        ModelFile file = read_graph_def(str_of(path), md5, run_bytes, hold_contents);
        // Only the parse and its digest go back to the host. Set as `graph_def` and `md5` on an
        // object, they are the pair load_frozen_graph takes as its `model`.
        return py::make_tuple(file.graph_def, file.md5);
    }, py::arg("path"), py::kw_only(), py::arg("md5") = true, py::arg("run_bytes") = MODEL_RUN_BYTES,
          py::arg("hold_contents") = false,
          "(GraphDef, MD5 hex digest) of the model file at `path`: the one reading every load goes through. "
          "The file is parsed a run of whole top-level fields (about `run_bytes` bytes) at a time, so no more of "
          "its bytes than one run are held beside the parse; the result equals parsing the whole file, and so "
          "do its refusals (OSError for a file that cannot be read, DecodeError for bytes that are no "
          "GraphDef). The digest is \"\" when `md5` is false. With `hold_contents` (the compile's own reading), "
          "each tensor content of more than HELD_CONTENT_BYTES is held apart in the process's content store and "
          "the GraphDef holds a handle in its place (graphdef_support.write_back_contents puts them back); the "
          "digest is still that of the file's bytes.");
    // The three rule tables are copied once, when the module loads. Each is gathered in a list and
    // then turned into a tuple, so the host gets a fixed snapshot that it cannot alter in place.
    py::list uses;
    for (const driver::AttributeUse& u : driver::attribute_uses()) uses.append(py::make_tuple(u.type, u.attribute, u.use));
    // (type, attribute, "restricted", "read" or "no effect"): what the compile makes of each
    // attribute of the operation types it compiles, but their element types
    m.attr("ATTRIBUTE_USES") = py::tuple(uses);
    py::list rules;
    // The inner values are made a tuple as well, so that a row is immutable all the way down and
    // not only at its outer level.
    for (const driver::AttributeRule& r : driver::attribute_rules())
        rules.append(py::make_tuple(r.type, r.attribute, py::tuple(py::cast(r.computed))));
    // (type, attribute, the values computed, as attribute_text writes them): the restricted
    // attributes whose other values are refused
    m.attr("ATTRIBUTE_RULES") = py::tuple(rules);
    py::list entries;
    // These rows have four fields, not three: the third lists the restricted entries and the
    // fourth is the single value that holds for all of them, so code that unpacks ATTRIBUTE_RULES
    // rows cannot be reused for them.
    for (const driver::EntryRule& r : driver::entry_rules())
        entries.append(py::make_tuple(r.type, r.attribute, py::tuple(py::cast(r.entries)), r.value));
    // (type, attribute, the entries, the one value computed there): the list attributes
    // whose entries are restricted one by one
    m.attr("ENTRY_RULES") = py::tuple(entries);
    // The quote character passed to `escaped` must be the one put around the result, or a quote
    // inside the name would seem to end it. For example, the name a"b comes out as "a\x22b", since
    // 22 is the hexadecimal code of the double quote.
    m.def("quoted_name", [](const std::string& name) { return "\"" + escaped(name, '"') + "\""; }, py::arg("name"),
          "`name` (a node name a user gave) between double quotes as the compiler's one-line messages show it: "
          "unprintable bytes, the quote and the backslash escaped as \\xNN, a long name cut.");
    m.def("map_large_blocks", [](std::size_t threshold) { return map_large_blocks(threshold); },
          py::arg("threshold") = LARGE_BLOCK_BYTES,
          "Has the C allocator map every block of `threshold` bytes and more on its own, for the rest of the "
          "process, so that each goes back to the system when freed instead of staying resident as a hole in "
          "the heap (the allocator otherwise raises that threshold to the size of each large block freed). "
          "npuc sets it for the compile. Whether the C library took the setting.");
    m.def("load_frozen_graph", [](py::object path, py::object settings, py::object model, py::object factory,
                                  bool hold_contents, const std::string& target, py::object interface) {
        LoadSettings load = LoadSettings::read(settings);
        // The target is judged before `model` is touched, so a misspelled target raises while the
        // caller's parse is still in its holder and can be used for another try.
        if (target != "v120" && target != "d180" && target != "d100")
            fail_value("load_frozen_graph: no target \"" + target + "\" (v120, d180 or d100)");
        // The target is recorded twice, as a flag and by name. Only "d100" sets the flag; "v120"
        // and "d180" both leave it false and differ by name alone.
        load.first_generation = target == "d100";
        load.target = target;
        ModelFile file;
        file.factory = factory;
        if (!model.is_none()) {
            // Taken out of the holder, so that nothing keeps the parse beyond the load.
            file.graph_def = model.attr("graph_def");
            file.md5 = model.attr("md5");
            // A holder that an earlier load has emptied has None as its graph_def and is refused
            // here, so one parse cannot be loaded twice. The digest only has to be a string: the
            // "" that read_graph_def gives when `md5` is false passes.
            if (file.graph_def.is_none() || !py::isinstance<py::str>(file.md5))
                fail_value("load_frozen_graph takes the model's graph_def and md5 together");
            // This comes after the check, so a refused holder keeps what it had. From here on
            // `file` owns the parse, and a load that fails later does not put it back.
            py::setattr(model, "graph_def", py::none());
        }
        // This clock exists only to satisfy the loader: no Compile is involved, and the times
        // charged to it are dropped when the call returns.
        StageClock clock;
        // `file` is moved, not copied, so that this frame keeps no second reference to the parse
        // while the loader rewrites it.
        return load_frozen_graph(str_of(path), load, std::move(file), true, clock, hold_contents, interface).to_host();
    }, py::arg("path"), py::arg("settings"), py::kw_only(), py::arg("model") = py::none(),
          py::arg("factory") = py::none(), py::arg("hold_contents") = false, py::arg("target") = "v120",
          py::arg("interface") = py::none(),
          "Loads the frozen graph at `path` with the load settings of `settings` (Config or an object with its "
          "names): read, parsed, validated, its configured names checked and rewritten as a compile needs it. "
          "`model`, when the caller has read the file already (read_graph_def), is an object whose `graph_def` "
          "and `md5` are the file's parse and MD5: the load takes the parse over and leaves None in its place, "
          "so it does not outlive the load. `factory` is the operation factory whose types the "
          "graph may hold (default: this driver's). With `hold_contents` (npuc's compile with keep_graph=False), "
          "the large tensor contents stay in the process's content store and the GraphDef holds their handles: "
          "such a graph is for a driver's process_ops, which writes them back when it keeps the graph. "
          "`target` is the driver the graph is for: \"v120\" and \"d180\" take every load-time rewrite, "
          "\"d100\" the transforms alone (unused nodes stripped, constants folded, training nodes removed) "
          "and the batch-norm fold when FUSE_BN is set. `interface`, when given, is what the user named (an object "
          "with `inputs`, name -> shape, `outputs`, none for the nodes nothing reads, and `input_source` and "
          "`output_source`, how they were given): the load finds the model's interface on the graph as read, "
          "refusing what does not fit, and loads for it; else the interface is INPUT_OPS and OUTPUT_OPS of "
          "`settings`. Returns a LoadedGraph, its `interface` the model's.");
}

// Both entries follow one scheme: make a Compile over the driver, give it the graph and the input
// data, settle whether the graph is kept, and only then run. The run comes last because it works
// from what the Compile has been given.
void bind_entries(py::handle cls) {
    // Each entry has its own default map, made once, never written.
    // `graph`, a LoadedGraph, is the model already loaded by the host; without it the
    // entry loads CONFIG_DIR/MODEL_FILE.
    // `keep_graph` false: once the operators are built, the driver's graph_def is the graph
    // without its constants' contents (see graph_release.cpp), for a host that reads no
    // more of it than its nodes; npuc compiles so.
    def_method(cls, "process_ops", [](py::object self, py::object input_data, py::object graph, bool keep_graph) {
        Compile c(self);
        c.give_graph(graph);
        c.give_input_data(input_data);
        c.keep_graph(keep_graph);
        compile_model(c);
    }, py::arg("input_data") = py::dict(), py::kw_only(), py::arg("graph") = py::none(), py::arg("keep_graph") = true);
    // Two things differ from process_ops: the host is offered no `keep_graph`, and the result of
    // the calibration is returned to it, where process_ops returns None.
    def_method(cls, "quant_ops", [](py::object self, py::object input_data, py::object graph) {
        Compile c(self);
        c.keep_graph(true);  // the Q search runs the whole graph
        c.give_graph(graph);
        c.give_input_data(input_data);
        return calibrate(c);
    }, py::arg("input_data") = py::dict(), py::kw_only(), py::arg("graph") = py::none());
    // The Compile made by process_ops is gone once that call ends, so packing gets a Compile of
    // its own over the same driver object. It has to follow process_ops on that object.
    def_method(cls, "pack_into_parcel", driver::on_compile<Compile>(&build_parcel));
}

// Each report is wrapped in a lambda that returns nothing, so the host gets None whatever the
// report function itself returns.
void bind_reports(py::handle cls) {
    def_method(cls, "statistics", driver::on_compile<Compile>([](Compile& c) { report_statistics(c); }));
    def_method(cls, "print_mem_info", driver::on_compile<Compile>([](Compile& c) { report_memory(c); }));
    def_method(cls, "print_bw_info", driver::on_compile<Compile>([](Compile& c) { report_bandwidth(c); }));
    def_method(cls, "ops_dump", driver::on_compile<Compile>([](Compile& c) { report_operators(c); }));
    def_method(cls, "ops_profiler", driver::on_compile<Compile>([](Compile& c) { report_flops(c); }));
}

}  // namespace

NPU_MODULE(graphdef_driver, m) {
    m.doc() = "TensorFlow compile driver: a frozen graph to chained NPU command words and a Parcel.";
    // A fault that ends the compile ends it as the host ends a process, catchable.
    py::register_local_exception_translator([](std::exception_ptr fault) {
        // Rethrowing is how the type of the fault is found. CompileExit alone is caught; any other
        // exception leaves this function again, and pybind11 then offers it to the next
        // translator.
        try {
            if (fault) std::rethrow_exception(fault);
        } catch (const CompileExit& e) {
            // The message is printed here because the SystemExit carries only the status 1. A host
            // that catches it can read the code but not the reason.
            print_line(e.what());
            PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        }
    });
    bind_module_names(m);
    bind_loader(m);
    py::object cls = make_class(m, "CompileDriver", py::dict(),
                                "Compiles one frozen TensorFlow graph: process_ops, then pack_into_parcel.");
    // A new driver starts with an empty record of each kind, made afresh per instance so that two
    // drivers share no list or graph. The GraphRecords class is imported at this point, so its
    // module is needed when a driver is created, not when this one loads.
    def_method(cls, "__init__", [](py::object self) {
        py::setattr(self, "graph_def", import("npu_compiler.platform.graphdef_rewrite_core").attr("GraphRecords")());
        py::setattr(self, "_pb_md5", py::str(""));
        py::setattr(self, "_ops", py::list());
        make_services(self);
    });
    bind_checks(cls);
    bind_operator_list(cls);
    bind_roles(cls);
    bind_reports(cls);
    bind_memory_plan(cls);
    bind_loading(cls);
    bind_entries(cls);
    driver::bind_passes(m, cls, compile_passes());
    driver::bind_operator_count(cls);
    // Does nothing, so it may be called at any time and more than once. It releases nothing
    // either: the graph and the operators stay for as long as the driver object refers to them.
    def_method(cls, "close", [](py::object) {});
}
