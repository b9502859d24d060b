// npu_compiler.v120.torch_rewrite: the TorchScript graph optimiser. `optimize_graph`
// holds a working copy of a traced module and its inlined graph; its passes rewrite the
// graph before conversion (batch norms folded, linears as matrix multiplies or 1x1
// convolutions, large layers split for the weight cache, GRUs expanded) on the held graph,
// whose edits are saved and reloaded once through the holder's scratch file.
#include "bind_passes.hpp"
#include "common/data_formats.hpp"

using namespace npu;
using namespace npu::torch_rewrite;

// Binds the free functions first, which need no holder, then the Holder class with the passes as
// methods. The strings given to py::arg are the keyword names Python callers write, so renaming
// one breaks those callers even though the C++ still builds. Arguments without a default are
// required.
NPU_MODULE(torch_rewrite, m) {
    // The element size that the byte counts in weight_cache.cpp multiply by, so Python can compute
    // with the same figure. The attribute is a copy made at import: assigning to it from Python
    // leaves the C++ constant as it was.
    m.attr("S16_SIZE") = S16_SIZE;
    // The layout has to be given because it decides which entries are height and width: [1, 1, 1,
    // 64] in NHWC and [1, 64, 1, 1] in NCHW are both 1x1 outputs.
    m.def("get_op_cache_needed", &get_op_cache_needed, py::arg("out_shape"), py::arg("shape_format"),
          "Whether an output of shape `out_shape` (layout \"NHWC\" or \"NCHW\") needs the cache: all but a 1x1 one.");
    // The lookup starts from a file path, not from a holder, so edits still pending on a held
    // graph have to be written by save_edits or save_module_after_optimize before their values can
    // be asked for.
    m.def("get_output_shape", &output_shape, py::arg("script_module_path"), py::arg("model_inputs_info"),
          py::arg("cvalue_name"),
          "script_module_path: the serialised model file; model_inputs_info: the model-input information; "
          "cvalue_name: the value whose output is wanted. Returns node_shape. Only nodes of the graph as saved "
          "after the previous optimisation can be asked for, not nodes made by the optimisation under way.");
    m.def("get_output_value", &output_value, py::arg("script_module_path"), py::arg("model_inputs_info"),
          py::arg("cvalue_name"),
          "script_module_path: the serialised model file; model_inputs_info: the model-input information; "
          "cvalue_name: the value whose output is wanted. Returns node_value.");
    m.def("conv_has_biasadd", &conv_has_biasadd, py::arg("bias"), "Whether a convolution's bias input is no None.");
    // The pair comes back with the minimum first, although the function's name puts the maximum
    // first. That is also the order in which use_cache takes its first two arguments.
    m.def("get_weight_max_min_size", &get_weight_max_min_size, py::arg("temp_script_module_path"),
          py::arg("model_inputs_info"),
          "(min_size, max_size): the weight-cache bytes the model's convolution weights call for at least and at most.");
    // The holder-free counterpart of the class's update_config: the caller supplies both objects,
    // and they must belong together, the graph being that module's own inlined forward graph.
    m.def("update_weight_cache", &update_weight_cache, py::arg("script_module"), py::arg("graph"),
          "Sets Config.USE_WEIGHT_CACHE from the weight survey of `graph`, the inlined forward graph of the loaded "
          "`script_module`, on the shapes of Config.INPUT_OPS (the advice printed as update_config prints it); "
          "nothing is saved or loaded, and the weights are read where the module holds them.");
    m.def("model_traffic", [] {
        // One call takes all three counters, so the tuple is a single snapshot. The totals are for
        // the whole process, not for one holder; to measure one step, subtract a reading taken
        // before it.
        const ModelTraffic t = model_traffic();
        return py::make_tuple(t.saves, t.loads, t.runs);
    }, "(saves, loads, runs): the TorchScript files the optimiser has saved and loaded in this process (the "
       "holders' saves and reloads, the evaluations' fresh loads), and the runs of the model its evaluations made.");
    m.def("module_hierarchies", [](py::handle graph) {
        py::dict out;
        // The result of the call is bound for the whole loop, so the references to name and h stay
        // valid while the dict is filled. A name met twice would keep its last hierarchy.
        for (const auto& [name, h] : call_path_hierarchies(graph)) out[py::str(name)] = h;
        return out;
    }, py::arg("graph"),
          "{debug name of a node's first output: the module hierarchy of its calls, each module named by the attribute "
          "chain that reached it} for an inlined graph whose nodes keep their call stacks.");
    // Takes the same three figures, in the same order, as cache_advice in weight_cache.cpp.
    m.def("use_cache", &use_cache, py::arg("min_size"), py::arg("max_size"), py::arg("max_cache_size"),
          "Whether a cache of max_cache_size bytes is used for weights needing min_size to max_size; prints the advice.");

    // The usual course is to construct the holder, run passes, then call save_edits to write the
    // result or finish_edits to tidy the graph without a file. The passes go through run_pass
    // under their Python names; a new pass should be bound the same way so that it gets the same
    // handling. The graph property is assigned through set_graph, whereas script_module is a plain
    // field write that by itself leaves the held graph unchanged.
    py::class_<Holder>(m, "optimize_graph",
                       "Holds a working copy of a TorchScript module, its inlined graph and a scratch file; its "
                       "methods are the optimiser's passes.")
        .def(py::init<py::object, bool>(), py::arg("script_module"), py::arg("copy") = true,
             "Holds a copy of script_module (saved to the scratch file and loaded back); with copy=False the "
             "module itself, which the caller gives up (its forward graph is inlined in place).")
        .def_readwrite("optimize_logs", &Holder::optimize_logs)
        .def_readwrite("script_module", &Holder::script_module)
        .def_readonly("temp_script_module_dir", &Holder::dir)
        .def_readonly("temp_script_module_path", &Holder::path)
        .def_property(
            "graph", [](const Holder& h) { return h.graph; }, &Holder::set_graph,
            "The held module's inlined forward graph; only a torch graph may be set.")
        .def_property_readonly(
            "module_hierarchy", [](const Holder& h) { return h.places.by_name(); },
            "{debug name of a node's first output: its module hierarchy as torch's getModuleHierarchy gives it} for "
            "the held graph's nodes whose module is known: kept over every save, and given to the nodes a pass "
            "makes from the node they stand for.")
        .def_readwrite("collect_refusals", &Holder::collect_refusals,
                       "Whether a pass that refuses a node leaves it as it is and goes on, the refusal collected "
                       "in refusals, rather than ending with it (False: it ends).")
        .def_property_readonly(
            "refusals",
            [](const Holder& h) {
                // A new list is built on each read, so appending to it or clearing it in Python
                // does not alter the holder's own refusals.
                py::list out;
                for (const auto& [node, line] : h.refusals) out.append(py::make_tuple(node, line));
                return out;
            },
            "The refusals the passes collected: (node, its \"[ERROR] \" line), in the order met.")
        .def_readonly("failed_node", &Holder::failed_node,
                      "The node of the held graph a pass last refused (its \"[ERROR] \" line names it), else None.")
        .def("save_module_after_optimize", &Holder::save,
             "Saves the held module over the scratch file, loads it back and inlines its graph.")
        .def("save_edits", &Holder::save_edits,
             "save_module_after_optimize when a pass has edited the held model since the last save: the passes "
             "leave their edits on the held graph and module, saved once when they are done.")
        .def("finish_edits", &Holder::finish_edits,
             "The passes are done: the held graph, edited, has its constants placed as a save and load would place "
             "them (unread ones gone, equal ones pooled at the front), nothing saved or loaded.")
        .def("find_nodes_with_input", &Holder::find_nodes_with_input, py::arg("input_value_name"))
        .def("update_config", &update_config)
        .def("fused_conv2d_batch_norms", [](Holder& h) { h.run_pass("fused_conv2d_batch_norms", [&] { fused_conv2d_batch_norms(h); }); })
        .def("linear_to_matmul", [](Holder& h) { h.run_pass("linear_to_matmul", [&] { linear_to_matmul(h); }); })
        .def("matmul_to_conv2d", [](Holder& h) { h.run_pass("matmul_to_conv2d", [&] { matmul_to_conv2d(h); }); })
        .def("get_conv2d_unit_out_channel",
             [](Holder&, py::handle bias, py::handle weight_shape, py::handle max_cache_size, py::handle out_shape,
                py::handle split_cmd) {
                 // The holder is not passed on: this is a method only in its calling form, and
                 // neither reads nor edits the held graph through it. The same goes for
                 // get_matmul_unit_out_channel.
                 return get_conv2d_unit_out_channel(bias, weight_shape, max_cache_size, out_shape, split_cmd);
             },
             py::arg("bias_tensor"), py::arg("weight_tensor_shape"), py::arg("max_cache_size"), py::arg("out_shape"),
             py::arg("split_cmd"))
        .def("split_conv2d_relu",
             [](Holder& h, py::handle size, py::handle cmd) {
                 // The inner lambda captures h, size and cmd by reference, and the handles own no
                 // Python reference. Both are valid only until this binding returns, so run_pass
                 // must run the pass before returning and not store it for later.
                 h.run_pass("split_conv2d_relu", [&] { split_conv2d_relu(h, size, cmd); });
             },
             py::arg("max_cache_size"), py::arg("split_cmd"))
        .def("split_conv2d",
             [](Holder& h, py::handle size, py::handle cmd) { h.run_pass("split_conv2d", [&] { split_conv2d(h, size, cmd); }); },
             py::arg("max_cache_size"), py::arg("split_cmd"))
        .def("get_matmul_unit_out_channel",
             [](Holder&, py::handle shape, py::handle split_cmd) { return get_matmul_unit_out_channel(shape, split_cmd); },
             py::arg("shape"), py::arg("split_cmd"))
        .def("split_matmul", [](Holder& h, py::handle cmd) { h.run_pass("split_matmul", [&] { split_matmul(h, cmd); }); },
             py::arg("split_cmd"))
        .def("decompose_gru", [](Holder& h) { h.run_pass("decompose_gru", [&] { decompose_gru(h); }); });
}
