// The convolution nodes ("aten::_convolution"): the inference function, which records
// PyTorch's own convolution of the example tensor, and the converter, which copies the
// node's parameters into one operator's attributes and picks its class. Which form the NPU
// runs and what it refuses is decided in plain C++ (conv_checks.hpp); this file reads and
// writes the value records.
#include <string>

#include "bind_node_functions.hpp"
#include "conv_checks.hpp"
#include "record_shapes.hpp"

namespace npu::torch_ops {
namespace {

py::object recorded(py::handle value, py::handle outputs, const char* field) {
    return item(input_record(value, outputs), field);
}

// A recorded flag: false for False, 0 and None.
bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

conv::Shape ints(py::handle value, const char* what) { return to_int_vector(value, what); }

// ---- inference -------------------------------------------------------------------------

// The shape of an untransposed convolution of data nobody knows, by PyTorch's rule in its
// plain case (record_shapes.hpp); none where the node's parameters are of another form,
// and torch then gives or refuses it.
std::optional<record_shapes::Shape> plain_convolution(const py::object (&shapes)[3], const py::object (&values)[9],
                                                      bool has_bias) {
    const auto data = int_list(shapes[0]), weight = int_list(shapes[1]);
    const auto stride = int_list(values[3]), padding = int_list(values[4]), dilation = int_list(values[5]);
    if (!data || !weight || !stride || !padding || !dilation || !PyLong_CheckExact(values[8].ptr())) return std::nullopt;
    std::optional<record_shapes::Shape> bias;
    if (has_bias) {
        bias = int_list(shapes[2]);
        if (!bias) return std::nullopt;
    }
    int overflow = 0;
    const long long groups = PyLong_AsLongLongAndOverflow(values[8].ptr(), &overflow);
    if (overflow) return std::nullopt;
    return record_shapes::convolution(*data, *weight, bias, {*stride, *padding, *dilation, groups});
}

py::dict convolution_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object shapes[3];
    for (size_t i = 0; i < 3; ++i) shapes[i] = recorded(inputs[i], outputs, "shape");
    py::object values[9];
    for (size_t i : {0, 1, 2, 3, 4, 5, 8, 6, 7}) values[i] = recorded(inputs[i], outputs, "value");
    const bool has_bias = py::tuple(whether_has_biasadd(inputs, outputs))[1].cast<bool>();
    if (!truth(values[6]) && values[0].is_none() && !values[1].is_none() && (!has_bias || !values[2].is_none()))
        if (const auto shape = plain_convolution(shapes, values, has_bias)) return unknown_record(*shape);
    py::module_ torch = import("torch");
    py::object x = example_tensor(input_record(inputs[0], outputs));
    py::object w = value_tensor(values[1]);
    py::object b = has_bias ? value_tensor(values[2]) : py::none();
    const size_t weight_rank = static_cast<size_t>(py::len(shapes[1]));
    const size_t data_rank = static_cast<size_t>(py::len(shapes[0]));
    const bool transposed = truth(values[6]);
    py::object functional = torch.attr("nn").attr("functional");
    const char* call;
    if (weight_rank == 4) {
        if (data_rank != 4) fail("[ERROR] The input data for NPU Conv2d operator must be 4-dimensional!");
        call = transposed ? "conv_transpose2d" : "conv2d";
    } else if (weight_rank == 3) {
        if (data_rank != 3) fail("[ERROR] The input data for NPU Conv1d operator must be 3-dimensional!");
        call = transposed ? "conv_transpose1d" : "conv1d";
    } else {
        fail_value("[ERROR] The input tensor for convolution operator must be 3-dimensional or 4-dimensional!");
    }
    py::object result = transposed
        ? functional.attr(call)(x, w, py::arg("bias") = b, py::arg("stride") = values[3], py::arg("padding") = values[4],
                                py::arg("output_padding") = values[7], py::arg("dilation") = values[5],
                                py::arg("groups") = values[8])
        : functional.attr(call)(x, w, py::arg("bias") = b, py::arg("stride") = values[3], py::arg("padding") = values[4],
                                py::arg("dilation") = values[5], py::arg("groups") = values[8]);
    return result_record(result, !values[0].is_none());
}

// ---- converter -------------------------------------------------------------------------

// The node's form; a depthwise node refused for its padding alone carries, as its next
// line, how to pad it explicitly (the lines npuc prints after a refusal).
conv::Form checked_form(const std::string& op_name, const conv::NodeParams& p) {
    try {
        return conv::choose_form(op_name, p);
    } catch (const Error& e) {
        const std::optional<std::string> advice = conv::explicit_padding_advice(p);
        if (!advice) throw;
        PyErr_SetString(host::exception_type(e.kind()), e.what());
        py::error_already_set raised;
        py::list lines;
        lines.append(*advice);
        py::setattr(raised.value(), "place_lines", lines);
        throw raised;
    }
}

py::object convert_convolution(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::tuple named = whether_has_biasadd(inputs, outputs);
    py::list input_names = named[0];
    const bool has_biasadd = named[1].cast<bool>();
    py::dict attrs;
    const char* keys[] = {"stride", "padding", "dilation", "transposed", "output_padding", "groups"};
    for (size_t i = 0; i < 6; ++i) attrs[keys[i]] = recorded(inputs[3 + i], outputs, "value");
    attrs["op_torch_shape"] = item(item(outputs, str_of(op_name).c_str()), "shape");

    conv::NodeParams p;
    p.weight = ints(recorded(inputs[1], outputs, "shape"), "weight shape");
    p.transposed = truth(attrs["transposed"]);
    if (p.weight.size() == 3 || p.weight.size() == 4) {
        p.stride = ints(attrs["stride"], "stride");
        p.padding = ints(attrs["padding"], "padding");
        p.dilation = ints(attrs["dilation"], "dilation");
        p.output_padding = ints(attrs["output_padding"], "output_padding");
        p.groups = to_int(attrs["groups"], "groups");
    }
    const conv::Form form = checked_form(str_of(op_name), p);
    if (form == conv::Form::None) return py::none();
    return import_module("torch_layers").attr(conv::class_name(form))(op_name, input_names, attrs,
                                                                      py::arg("reference_tracker") = tracker,
                                                                      py::arg("has_biasadd") = has_biasadd);
}

const NodeFunctionBody convolution_info_body("_convolution_info",
                                             [](py::module_& m, const char* n) { bind_info(m, n, convolution_info); });
const NodeFunctionBody convolution_body("_convolution",
                                        [](py::module_& m, const char* n) { bind_converter(m, n, convert_convolution); });

}  // namespace
}  // namespace npu::torch_ops
