// The front end both entries share: the checks of the node list, the operator graph, the
// converters behind the configured inputs, shapes and fusion; and the operators each entry
// puts behind the model's outputs.
#include <algorithm>
#include <unordered_set>

#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "host/identity_list_host.hpp"

namespace npu::compile_driver {
namespace {

bool listed(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

[[noreturn]] void unconvertible(const Op& o, const std::string& format) {
    fail("[ERROR] " + op::name(o) + " has data format \"" + format +
         "\": the d180 driver converts only int8, int16 and fp16 model inputs and outputs");
}

// The converter class of a model input: by the type it arrives in (fp32 when listed in
// FP32_IN_OPS, else fp16) and its own data format. An fp16 tensor, the TensorFlow
// operators' own format, arrives as it is: its converter is a plain copy.
py::object input_converter(const Compile& c, const Op& input) {
    const bool fp32 = listed(c.settings().fp32_in, op::name(input));
    const std::string format = op::format(input);
    if (format == "int8") return name(fp32 ? "OpsFp32ToInt8" : "OpsFp16ToInt8");
    if (format == "int16") return name(fp32 ? "OpsFp32ToInt16" : "OpsFp16ToInt16");
    if (format == "fp16") {
        if (fp32)
            fail("[ERROR] " + op::name(input) +
                 " is listed in FP32_IN_OPS, but the NPU has no conversion from fp32 to its fp16 data");
        return name("OpsCopy");
    }
    unconvertible(input, format);
}

// The converter class of a model output: to fp16 when listed in FP16_OUT_OPS, else fp32.
py::object output_converter(const Compile& c, const Op& output) {
    const bool fp16 = listed(c.settings().fp16_out, op::name(output));
    const std::string format = op::format(output);
    if (format == "int8") return name(fp16 ? "OpsInt8ToFp16" : "OpsInt8ToFp32");
    if (format == "int16") return name(fp16 ? "OpsInt16ToFp16" : "OpsInt16ToFp32");
    if (format == "fp16") return name(fp16 ? "OpsCopy" : "OpsFp16ToFp32");
    unconvertible(output, format);
}

OpList named_in(const OpList& ops, const std::vector<std::string>& names) {
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    OpList out;
    for (const Op& o : ops)
        if (wanted.count(op::name(o))) out.push_back(o);
    return out;
}

// Puts `make(o)` behind every model output, as a separate output at the list's end.
template <class Make>
void add_separate_outputs(Compile& c, Make make) {
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object append_op = name("GraphEdit").attr("append_op");
    // The selection is complete before the first one joins the list.
    for (const Op& o : named_in(driver::op_list(ops), c.settings().output_names)) {
        const Op separate(make(o)(op::name_object(o), py::dict(), references));
        op::set_io_type(separate, "separate_out");
        append_op(o.host(), separate.host(), true);  // positional: see graph_edit's append_op
        ops.append(separate.host());
        op::gen_shape(separate);
    }
}

}  // namespace

// The loading writes a Selu as a chain whose exponential (ExpTemp) only the TensorFlow
// graph driver's SELU fold turns into commands; this driver has no such fold, and an
// ExpTemp alone has no command. Refused by the Selu's name (the chain's prefix).
static void refuse_split_selu(py::handle nodes) {
    for (py::handle node : nodes) {
        if (str_of(node.attr("op")) != "ExpTemp") continue;
        const std::string step = str_of(node.attr("name"));
        const size_t slash = step.rfind('/');
        fail("[ERROR] node '" + (slash == std::string::npos ? step : step.substr(0, slash)) +
             "' (Selu) is not supported by the d180 driver: it has no command for Selu's exponential");
    }
}

void check_model(const Compile& c, py::handle nodes) {
    refuse_split_selu(nodes);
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
    fuse_operators(c, graph_ops);
    return py::reinterpret_borrow<py::list>(graph_ops);
}

void fuse_operators(Compile& c, py::handle graph_ops) {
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
