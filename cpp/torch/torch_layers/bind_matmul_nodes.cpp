// The fully connected, matrix-product and batch-norm nodes ("aten::linear", "aten::matmul",
// "aten::batch_norm"): the inference functions, which record PyTorch's own operation on the
// example tensors, and the converters, which name the operands and build one operator.
#include <set>
#include <string>
#include <vector>

#include "batch_norm_refusals.hpp"
#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"
#include "matmul_hooks.hpp"

namespace npu::torch_ops {
namespace {

py::object node_input_field(py::handle value, py::handle outputs, const char* field) {
    return item(input_record(value, outputs), field);
}

py::dict torch_shape_attrs(py::handle op_name, py::handle outputs) {
    py::dict attrs;
    attrs["op_torch_shape"] = item(item(outputs, str_of(op_name).c_str()), "shape");
    return attrs;
}

// ---- inference -------------------------------------------------------------------------

py::dict linear_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    for (size_t i = 0; i < 3; ++i) node_input_field(inputs[i], outputs, "shape");
    py::object values[3];
    for (size_t i = 0; i < 3; ++i) values[i] = node_input_field(inputs[i], outputs, "value");
    py::object x = example_tensor(input_record(inputs[0], outputs));
    const bool has_bias = py::tuple(whether_has_biasadd(inputs, outputs))[1].cast<bool>();
    py::object b = has_bias ? value_tensor(values[2]) : py::none();
    py::object w = value_tensor(values[1]);
    py::object result = import("torch").attr("nn").attr("functional").attr("linear")(x, w, py::arg("bias") = b);
    return result_record(result, !values[0].is_none());
}

py::dict matmul_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object records[2] = {input_record(inputs[0], outputs), input_record(inputs[1], outputs)};
    for (const py::object& r : records) item(r, "shape");
    const bool known = !item(records[0], "value").is_none() && !item(records[1], "value").is_none();
    py::object result = import("torch").attr("matmul")(example_tensor(records[0]), example_tensor(records[1]));
    return result_record(result, known);
}

// Whether the batch norm's inputs are all given (none is None).
bool batch_norm_parameters_given(const py::list& inputs) {
    py::object none_type = import("torch").attr("_C").attr("NoneType");
    for (size_t i = 0; i < 5; ++i)
        if (py::isinstance(inputs[i].attr("type")(), none_type)) return false;
    return true;
}

// A batch norm without affine weight and bias (told what computes the same) or without
// running statistics (told what it is and what compiles).
void check_batch_norm_parameters(const py::list& inputs) {
    py::object none_type = import("torch").attr("_C").attr("NoneType");
    auto none = [&](size_t i) { return py::isinstance(inputs[i].attr("type")(), none_type); };
    if (!none(0) && (none(1) || none(2))) fail_value(affine_less_batch_norm_refusal());
    if (none(3) || none(4)) fail_value(batch_statistics_batch_norm_refusal());
    if (none(0)) fail_value("[ERROR] BatchNorm operator must have 4 inputs!");
}

// A batch norm its converter refuses for its parameters records its traced shape (the
// data's), so that the walk judges the nodes behind it too; torch's own evaluation would
// otherwise end the compile in torch's words.
py::dict batch_norm_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object data = input_record(inputs[0], outputs);
    item(data, "shape");
    if (!batch_norm_parameters_given(inputs)) return result_record(example_tensor(data), false);
    const bool known = !item(data, "value").is_none();
    py::object eps = node_input_field(inputs[7], outputs, "value");
    py::object x = example_tensor(data);
    py::object params[4];
    for (size_t i = 0; i < 4; ++i) params[i] = node_input_field(inputs[1 + i], outputs, "value");
    py::object t[4];
    for (size_t i = 0; i < 4; ++i) t[i] = value_tensor(params[i]);
    py::object result = import("torch").attr("nn").attr("functional").attr("batch_norm")(
        x, t[2], t[3], py::arg("weight") = t[0], py::arg("bias") = t[1], py::arg("eps") = eps);
    return result_record(result, known);
}

// ---- converters ------------------------------------------------------------------------

py::object convert_linear(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::tuple named = whether_has_biasadd(node_inputs(node), outputs);
    py::dict attrs = torch_shape_attrs(op_name, outputs);
    return import_module("torch_layers").attr("Linear")(op_name, named[0], py::arg("attrs") = attrs,
                                                        py::arg("reference_tracker") = tracker,
                                                        py::arg("has_biasadd") = named[1]);
}

// Whether a value is read as a linear layer's weight: the value itself, or for a module's
// attribute (each read of which traces to a prim::GetAttr of its own) any read of the same
// attribute.
bool read_as_linear_weight(py::handle value) {
    std::vector<std::string> path;  // attribute names from the root down
    py::object root = py::reinterpret_borrow<py::object>(value);
    for (py::object node = producer_node(root); node_kind(node) == "prim::GetAttr"; node = producer_node(root)) {
        path.insert(path.begin(), attribute_read(node));
        root = node_inputs(node)[0];
    }
    std::vector<py::object> reads{root};
    for (const std::string& name : path) {
        std::vector<py::object> next;
        for (const py::object& v : reads)
            for (const ValueUse& use : value_uses(v))
                if (node_kind(use.user) == "prim::GetAttr" && attribute_read(use.user) == name)
                    next.push_back(node_outputs(use.user)[0]);
        reads = std::move(next);
    }
    for (const py::object& v : reads)
        for (const ValueUse& use : value_uses(v))
            if (use.offset == 1 && node_kind(use.user) == "aten::linear") return true;
    return false;
}

// The matrix whose transpose a product's second operand is, where a linear layer reads that
// matrix as its weight too: aten::transpose of axes 0 and 1 (in either order, counted from
// either end) of a known 2-D value. None otherwise.
py::object transposed_linear_weight(py::handle operand, py::handle outputs) {
    py::object node = producer_node(operand);
    if (node_kind(node) != "aten::transpose") return py::none();
    py::list in = node_inputs(node);
    if (py::len(in) != 3) return py::none();
    py::object source = in[0];
    py::object record = input_record(source, outputs);
    if (item(record, "value").is_none() || py::len(item(record, "shape")) != 2 || !read_as_linear_weight(source))
        return py::none();
    std::set<int64_t> axes;
    for (size_t i : {1, 2}) {
        py::object v = node_input_field(in[i], outputs, "value");
        if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) return py::none();
        const int64_t a = v.cast<int64_t>();
        axes.insert(a < 0 ? a + 2 : a);
    }
    return axes == std::set<int64_t>{0, 1} ? source : py::none();
}

py::object convert_matmul(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::list input_names;
    for (size_t i = 0; i < 2; ++i) input_names.append(input_name(inputs[i], outputs));
    // The batch test reads the second operand's own record, not the one its name resolves to.
    const Shape weight = to_int_vector(node_input_field(inputs[1], outputs, "shape"), "matmul operand shape");
    matmul::check_single_weight_matrix(str_of(op_name), weight);
    py::dict attrs = torch_shape_attrs(op_name, outputs);
    // x @ w.transpose(0, 1) of a matrix a linear layer reads as well computes that layer's
    // product: read as the layer reads w, it shares the layer's stream of w (a stream of
    // its transpose would lay the same matrix out a second time).
    py::object matrix = transposed_linear_weight(inputs[1], outputs);
    if (!matrix.is_none()) {
        py::list names;
        names.append(input_names[0]);
        names.append(input_name(matrix, outputs));
        return import_module("torch_layers").attr("Linear")(op_name, names, py::arg("attrs") = attrs,
                                                            py::arg("reference_tracker") = tracker,
                                                            py::arg("has_biasadd") = false);
    }
    return import_module("torch_layers").attr("MatMul")(op_name, input_names, py::arg("attrs") = attrs,
                                                        py::arg("reference_tracker") = tracker);
}

py::object convert_batch_norm(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    check_batch_norm_parameters(inputs);
    // in training, a batch norm normalises by the batch's own statistics, not the running ones
    py::object training = node_input_field(inputs[5], outputs, "value");
    if (!training.equal(py::bool_(false)))
        refuse_in_one_line("[ERROR] its argument training is " + str_of(training) +
                           ", which the NPU does not compute: only training False compiles (a batch norm traced in "
                           "eval mode normalises by its running statistics)");
    py::list input_names;
    for (size_t i = 0; i < 5; ++i) input_names.append(input_name(inputs[i], outputs));
    py::dict attrs;
    attrs["eps"] = node_input_field(inputs[7], outputs, "value");
    attrs["op_torch_shape"] = item(item(outputs, str_of(op_name).c_str()), "shape");
    return import_module("torch_layers").attr("TempBatchNorm")(op_name, input_names, py::arg("attrs") = attrs,
                                                               py::arg("reference_tracker") = tracker);
}

const NodeFunctionBody linear_info_body("_linear_info", [](py::module_& m, const char* n) { bind_info(m, n, linear_info); });
const NodeFunctionBody matmul_info_body("_matmul_info", [](py::module_& m, const char* n) { bind_info(m, n, matmul_info); });
const NodeFunctionBody batch_norm_info_body("_batch_norm_info",
                                            [](py::module_& m, const char* n) { bind_info(m, n, batch_norm_info); });
const NodeFunctionBody linear_body("_linear", [](py::module_& m, const char* n) { bind_converter(m, n, convert_linear); });
const NodeFunctionBody matmul_body("_matmul", [](py::module_& m, const char* n) { bind_converter(m, n, convert_matmul); });
const NodeFunctionBody batch_norm_body("_batch_norm",
                                       [](py::module_& m, const char* n) { bind_converter(m, n, convert_batch_norm); });

}  // namespace
}  // namespace npu::torch_ops
