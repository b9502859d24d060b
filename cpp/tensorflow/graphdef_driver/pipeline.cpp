// The two entries and their shared front end: loading, checks, the operator list with
// its shapes and contents, the fusion patterns, the roles and the separate outputs.
#include <algorithm>

#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

// ---- fusion patterns ---------------------------------------------------------------

bool type_is(py::handle op, const std::string& type) { return text(op.attr("type")) == type; }

// Whether the pattern node `p` matches at `op`.
bool recurse(py::handle op, py::handle p) {
    if (PyDict_Check(p.ptr())) {
        py::dict node = py::reinterpret_borrow<py::dict>(p);
        if (node.size() == 0) fail_index("pattern node without an entry");
        auto first = *node.begin();
        const std::string key = text(first.first);
        bool type_ok = false;
        size_t start = 0;
        while (true) {
            const size_t bar = key.find('|', start);
            if (type_is(op, key.substr(start, bar == std::string::npos ? std::string::npos : bar - start))) type_ok = true;
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (!type_ok) return false;
        std::vector<py::object> inputs = items(first.second);
        std::vector<py::object> op_inputs = items(op.attr("input_ops"));
        if (op_inputs.size() != inputs.size()) return false;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (!recurse(op_inputs[i], inputs[i])) return false;
        return true;
    }
    if (PyUnicode_Check(p.ptr()) && text(p) == "*") return true;
    return PyUnicode_Check(p.ptr()) && type_is(op, text(p));
}

py::list match_pattern(py::handle ops, py::handle pattern) {
    py::list out;
    for (py::handle op : ops)
        if (recurse(op, pattern)) out.append(op);
    return out;
}

void fuse_ops(py::object self, py::object graph_ops) {
    py::object tracker = self.attr("_reference_tracker");
    for (py::handle fold_class : name("fold_class_list")) {
        py::list matches = match_pattern(graph_ops, fold_class.attr("pattern"));
        for (py::handle match_op : matches) {
            py::object fused = fold_class.attr("replace_func")(graph_ops, match_op, tracker);
            if (!fused.is_none()) tracker.attr("replace_op")(fused, match_op);
        }
    }
}

// ---- operator list -----------------------------------------------------------------

py::object preprocess(py::object self, py::object nodes, py::object input_ops, py::object input_data,
                      py::object output_ops) {
    py::object graph = name("VXOpsGraph")(nodes, output_ops, self.attr("_reference_tracker"));
    py::object new_graph_ops = graph.attr("ops");
    std::vector<py::object> pending = items(new_graph_ops);
    do {
        bool removed = false;
        for (py::handle op : new_graph_ops) {
            auto it = std::find_if(pending.begin(), pending.end(), [&](const py::object& p) { return p.is(op); });
            if (it == pending.end()) continue;
            py::object state = type_is(op, "Placeholder")
                                   ? op.attr("gen_shape")(input_ops.attr("get")(op.attr("name")))
                                   : op.attr("gen_shape")();
            if (truthy(state)) {
                op.attr("prepare_content")();
                pending.erase(std::find_if(pending.begin(), pending.end(), [&](const py::object& p) { return p.is(op); }));
                removed = true;
            }
        }
        if (!removed) fail("[BUG] generate op shape and exe info error");
    } while (!pending.empty());
    call(self, "_fuse_ops", new_graph_ops);
    return new_graph_ops;
}

// Steps 1 to 8 of both entries: load, check, build, roles and separate-output copies.
void front_end(py::handle self, py::handle input_data) {
    py::object path = name("os").attr("path").attr("join")(config_value("CONFIG_DIR"), config_value("MODEL_FILE"));
    call(self, "parse_pb", path);
    py::object nodes = self.attr("graph_def").attr("node");
    if (!truthy(call(self, "check_ops_type", nodes))) {
        PyErr_SetString(PyExc_TypeError, "Some op types are not supported!");
        throw py::error_already_set();
    }
    if (!truthy(call(self, "check_input_ops", nodes, config_value("INPUT_OPS")))) {
        PyErr_SetString(PyExc_TypeError, "Some input_ops are mismatch!");
        throw py::error_already_set();
    }
    py::setattr(self, "_ops",
                call(self, "preprocess", nodes, config_value("INPUT_OPS"), input_data, config_value("OUTPUT_OPS")));
    call(self, "set_io_type", self.attr("_ops"), config_value("INPUT_OPS"), config_value("OUTPUT_OPS"));

    py::list ops = self.attr("_ops");
    py::object output_names = config_value("OUTPUT_OPS");
    std::vector<py::object> outputs;
    for (py::handle op : ops) {
        py::object n = op.attr("name");
        if (PySequence_Contains(output_names.ptr(), n.ptr()) == 1) outputs.push_back(py::reinterpret_borrow<py::object>(op));
    }
    for (py::object& op : outputs) {
        py::object copy = name("OpsCopy")(op.attr("name"), py::dict(), self.attr("_reference_tracker"));
        py::setattr(copy, "io_type", py::str("separate_out"));
        name("GraphEdit").attr("append_op")(op, copy, py::arg("is_separate") = true);
        ops.append(copy);
        copy.attr("gen_shape")();
    }
}

void for_each_op(py::handle self, const char* hook) {
    for (py::handle op : items(self.attr("_ops"))) op.attr(hook)();
}

void process_ops(py::object self, py::object input_data) {
    // Every compile starts from fresh trackers, planner and bandwidth counters, so a
    // second compile on the same driver records nothing on top of the first.
    make_services(self);
    name("instr_gen").attr("reset_model_bw_info")();
    front_end(self, input_data);
    call(self, "check_state_ops", call(self, "_get_input_ops", self.attr("_ops")),
         call(self, "_get_output_ops", self.attr("_ops")));
    call(self, "_remove_unused_const_ops");
    call(self, "_gen_tensor_dependency");
    call(self, "_remove_no_dep_ops");
    for (py::handle op : call(self, "_get_const_ops", self.attr("_ops"))) py::setattr(op, "io_type", py::str("const"));
    for_each_op(self, "update_weights");
    for_each_op(self, "acquire_tmp_size");
    for_each_op(self, "acquire_cache_size");
    call(self, "_process_memory");
    call(self, "generate_cmd");
    if (truthy(config_value("VERBOSE"))) {
        call(self, "ops_dump");
        call(self, "ops_profiler");
    }
    if (truthy(config_value("MEMINFO"))) call(self, "print_mem_info");
    call(self, "print_bw_info");
}

py::object quant_ops(py::object self, py::object input_data) {
    make_services(self);
    front_end(self, input_data);
    for_each_op(self, "update_bits");
    py::list ops = self.attr("_ops");
    py::list input_ops = call(self, "_get_input_ops", ops);
    py::list output_ops = call(self, "_get_output_ops", ops);
    call(self, "check_state_ops", input_ops, output_ops);
    py::list input_names, output_names, input_shapes;
    for (py::handle op : input_ops) {
        input_names.append(py::str(text(op.attr("name")) + ":0"));
        input_shapes.append(op.attr("shape"));
    }
    for (py::handle op : output_ops) output_names.append(py::str(text(op.attr("name")) + ":0"));
    py::list const_ops = call(self, "_get_const_ops", ops);
    py::list layerout_ops;
    for (py::handle op : ops)
        if (!contains(const_ops, op)) layerout_ops.append(op);
    py::list q_list;
    for (py::handle r : name("get_weight_Q")(const_ops)) q_list.append(r);
    for (py::handle r : name("get_layerout_Q")(config_value("IN_FEATS_FILE"), self.attr("graph_def"), input_names,
                                               output_names, input_shapes, layerout_ops))
        q_list.append(r);
    py::list state_ops;
    const size_t state_len = input_ops.size() ? input_ops.size() - 1 : 0;
    for (size_t k = 0; k < state_len && k < output_ops.size(); ++k)
        state_ops.append(py::make_tuple(input_ops[k + 1], output_ops[k]));
    return name("tune_Q")(q_list, ops, state_ops);
}

}  // namespace

void bind_pipeline(py::handle cls) {
    def_method(cls, "preprocess", &preprocess, py::arg("nodes"), py::arg("input_ops"), py::arg("input_data"),
               py::arg("output_ops"));
    def_method(cls, "_fuse_ops", &fuse_ops, py::arg("graph_ops"));
    def_method(cls, "_match_pattern", [](py::object, py::object ops, py::object pattern) {
        return match_pattern(ops, pattern);
    }, py::arg("ops"), py::arg("pattern"));
    // Each entry has its own default map, made once, never written.
    def_method(cls, "process_ops", &process_ops, py::arg("input_data") = py::dict());
    def_method(cls, "quant_ops", &quant_ops, py::arg("input_data") = py::dict());
}

}  // namespace npu::graphdef_driver
