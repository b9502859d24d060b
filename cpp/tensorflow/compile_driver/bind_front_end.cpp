// The front end both entries share: the checks of the node list, the operator graph, the
// converters behind the configured inputs, shapes and fusion; and the operators each entry
// puts behind the model's outputs.
#include <algorithm>

#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "converters.hpp"
#include "host/identity_list_host.hpp"
#include "pipeline/driver_passes/compression_refusal.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

bool listed(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// The converter classes of a model input and of a model output (converters.hpp).
py::object input_converter(const Compile& c, const Op& input) {
    const std::string n = op::name(input);
    return name(input_converter_class(n, op::format(input), listed(c.settings().fp32_in, n)).c_str());
}

py::object output_converter(const Compile& c, const Op& output) {
    const std::string n = op::name(output);
    return name(output_converter_class(n, op::format(output), listed(c.settings().fp16_out, n)).c_str());
}

OpList named_in(const OpList& ops, const std::vector<std::string>& names) {
    return driver::linked_ops(passes::named_operators(driver::ir_operators(ops), names));
}

// Puts `make(o)` behind every model output, as a separate output at the list's end.
template <class Make>
void add_separate_outputs(Compile& c, Make make) {
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object append_op = name("GraphEdit").attr("append_op");
    // The selection is complete before the first one joins the list.
    // one separate output for each time the output is named: each fills its own place
    const passes::NameCounts times_named(c.settings().output_names);
    const OpList outputs = named_in(driver::op_list(ops), c.settings().output_names);
    driver::require_exact_outputs(outputs, c.nodes());
    for (const Op& o : outputs) {
        for (int k = times_named(op::name(o)); k > 0; --k) {
            const Op separate(make(o)(op::name_object(o), py::dict(), references));
            op::set_io_type(separate, "separate_out");
            append_op(o.host(), separate.host(), true);  // positional: see graph_edit's append_op
            ops.append(separate.host());
            op::gen_shape(separate);
        }
    }
}

}  // namespace

void check_model(const Compile& c, py::handle nodes) {
    driver::refuse_weight_compression(c.compile_context().weights, "d180");
    driver::require_operation_types(nodes, name("OpsFactory"));
    if (!driver::check_graph_inputs(nodes, c.host_settings().input_ops))
        driver::fail_with_type_error("Some input_ops are mismatch!");
}

void build_graph(Compile& c, py::handle nodes) {
    py::object graph = name("VXOpsGraph")(nodes, c.host_settings().output_ops, c.references().host());
    c.set_ops(graph.attr("ops"));
}

void insert_input_converters(Compile& c, ConverterNaming naming) {
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object append_op = name("GraphEdit").attr("append_op");
    for (const Op& input : named_in(driver::op_list(ops), c.settings().input_names)) {
        const std::string converter_name = op::name(input) + (naming == ConverterNaming::Suffixed ? "_copy" : "");
        const Op converter(input_converter(c, input)(py::str(converter_name), py::dict(), references));
        append_op(input.host(), converter.host(), false);  // positional: see graph_edit's append_op
        const py::ssize_t at = find_identical(ops, input.host());
        if (PyList_Insert(ops.ptr(), at + 1, converter.host().ptr()) != 0) throw py::error_already_set();
    }
}

py::list preprocess(Compile& c, py::handle graph_ops, py::handle input_ops) {
    driver::settle_shapes(
        op_list(graph_ops), [&](const Op& o) { return py::object(input_ops.attr("get")(op::name_object(o))); }, true);
    driver::refuse_empty_outputs(op_list(graph_ops), c.settings().output_names);
    fuse_operators(c, graph_ops);
    return py::reinterpret_borrow<py::list>(graph_ops);
}

void fuse_operators(Compile& c, py::handle graph_ops) {
    // The outputs the model names take their role first: a fold keeps what the user reads
    // (an absorbed convolution, a batch norm's parameter), and the roles pass gives it again.
    passes::assign_io_roles({}, passes::named_operators(driver::ir_operators(op_list(graph_ops)), c.settings().output_names),
                            ir::IoRole::Out);
    References references = c.references();
    c.hold_absorbed(driver::fuse_operators(graph_ops, name("fold_class_list"), references));
}

void add_output_converters(Compile& c) {
    add_separate_outputs(c, [&](const Op& o) { return output_converter(c, o); });
}

void add_output_copies(Compile& c) {
    add_separate_outputs(c, [](const Op&) { return name("OpsCopy"); });
}

}  // namespace npu::compile_driver
