// The element-wise nodes: activations, one-input math, power, zeros, the size and
// number-to-tensor scalars and the four arithmetic operators. Their inference functions
// evaluate the node with PyTorch on the example tensors (or read the records directly,
// for the scalars); their converters name the inputs, start the attributes and create
// one operator. The arithmetic form and the operands' shape classes are decided in
// plain C++ (arith_forms.hpp); this file only reads and rewrites the value records.
#include <string>

#include "arith_forms.hpp"
#include "bind_node_functions.hpp"
#include "record_shapes.hpp"
#include "common/shape_math.hpp"

namespace npu::torch_ops {
namespace {

using arith::Shape;

py::object torch_functional(const char* name) { return import("torch").attr("nn").attr("functional").attr(name); }

py::object output_record(py::handle outputs, py::handle op_name) { return item(outputs, str_of(op_name).c_str()); }

// A new operator of `cls` built as every converter builds one: name and input names
// positionally, attributes and tracker by keyword.
py::object new_operator(const char* cls, py::handle op_name, py::handle input_names, py::dict attrs, py::handle tracker) {
    return import_module("torch_layers").attr(cls)(op_name, input_names, py::arg("attrs") = attrs,
                                                  py::arg("reference_tracker") = tracker);
}

// ---- one-input activations and math --------------------------------------------------

struct OneInputKind {
    const char* converter;  // its converter's name
    const char* cls;        // the operator class it creates
    const char* info;       // its inference function's name
    const char* function;   // the PyTorch function the inference runs
    bool functional;        // the function is torch.nn.functional's, not torch's own
};

const OneInputKind ONE_INPUT_KINDS[] = {
    {"_relu", "Relu", "_relu_info", "relu", true},
    {"_relu6", "Relu6", "_relu6_info", "relu6", true},
    {"_selu", "Selu", "_selu_info", "selu", true},
    {"_silu", "Silu", "_silu_info", "silu", true},
    {"_sigmoid", "Sigmoid", "_sigmoid_info", "sigmoid", false},
    {"_tanh", "Tanh", "_tanh_info", "tanh", false},
    {"_exp", "Exp", "_exp_info", "exp", false},
    {"_log", "Log", "_log_info", "log", false},
    {"_sqrt", "Sqrt", "_sqrt_info", "sqrt", false},
    {"_square", "Square", "_square_info", "square", false},
    {"_reciprocal", "Reciprocal", "_reciprocal_info", "reciprocal", false},
    {"_negative", "Negative", "_negative_info", "negative", false},
    {"_rsqrt", "Rsqrt", "_rsqrt_info", "rsqrt", false},
    {"_abs", "Abs", "_abs_info", "abs", false},
    {"_zeros_like", "ZerosLike", "_zeros_like_info", "zeros_like", false},
};

const OneInputKind& one_input_kind(const std::string& name) {
    for (const OneInputKind& k : ONE_INPUT_KINDS)
        if (name == k.converter || name == k.info) return k;
    fail("[BUG] no one-input node function " + name);
}

py::dict one_input_attrs(py::handle outputs, py::handle op_name) {
    py::dict attrs;
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    return attrs;
}

void bind_one_input_converter(py::module_& m, const char* name) {
    const std::string cls = one_input_kind(name).cls;
    m.def(name, [cls](py::object node, py::object outputs, py::object tracker) {
        py::object op_name = output_name(node);
        py::list inputs = node_inputs(node);
        py::list names;
        names.append(input_name(inputs[0], outputs));
        return new_operator(cls.c_str(), op_name, names, one_input_attrs(outputs, op_name), tracker);
    }, py::arg("node"), py::arg("outputs"), py::arg("reference_tracker"));
}

void bind_one_input_info(py::module_& m, const char* name) {
    const OneInputKind& k = one_input_kind(name);
    const std::string function = k.function;
    const bool functional = k.functional;
    m.def(name, [function, functional](py::object node, py::object outputs) {
        py::object f = functional ? torch_functional(function.c_str()) : import("torch").attr(function.c_str());
        return shape_keeping_info(node, outputs, [&f](py::object x, py::list) { return f(x); });
    }, py::arg("node"), py::arg("outputs"));
}

// ---- hard-tanh and PReLU -----------------------------------------------------------------

// The NPU clamps a hard-tanh at 0 and at a whole bound of 1 or more (a bound of 0 means
// none to the command); any other upper limit would fold to one value and run as another.
void check_hardtanh_bound(py::handle op_name, py::handle max_val) {
    bool whole = false;
    if (PyLong_Check(max_val.ptr()) || PyFloat_Check(max_val.ptr())) {
        const double bound = max_val.cast<double>();
        whole = bound >= 1 && bound == static_cast<double>(static_cast<int64_t>(bound));
    }
    if (!whole)
        fail("[ERROR] The aten::hardtanh node " + str_of(op_name) + " has max_val " + repr_of(max_val) +
             ": the NPU clamps only at a whole max_val of 1 or more!");
}

py::object convert_hardtanh(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::list names;
    names.append(input_name(inputs[0], outputs));
    py::dict attrs;
    attrs["min_val"] = item(input_record(inputs[1], outputs), "value");
    attrs["max_val"] = item(input_record(inputs[2], outputs), "value");
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    py::object min_val = attrs["min_val"], max_val = attrs["max_val"];
    if (!min_val.equal(py::int_(0))) fail("[ERROR] The aten::hardtanh operator only support min_val = 0!");
    check_hardtanh_bound(op_name, max_val);
    if (max_val.equal(py::int_(6))) return new_operator("Relu6", op_name, names, one_input_attrs(outputs, op_name), tracker);
    return new_operator("HardTanh", op_name, names, attrs, tracker);
}

py::dict hardtanh_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 2, [](py::object x, py::list args) {
        return torch_functional("hardtanh")(x, py::arg("min_val") = args[0], py::arg("max_val") = args[1]);
    });
}

py::object convert_prelu(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::list names;
    names.append(input_name(inputs[0], outputs));
    names.append(input_name(inputs[1], outputs));
    py::dict attrs;
    attrs["alpha"] = item(input_record(inputs[1], outputs), "value");
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    return new_operator("PRelu", op_name, names, attrs, tracker);
}

py::dict prelu_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return torch_functional("prelu")(x, value_tensor(args[0]));
    });
}

// ---- constants and scalars ---------------------------------------------------------------

py::object convert_zeros(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::object record = output_record(outputs, op_name);
    py::dict attrs;
    attrs["value"] = item(record, "value");
    attrs["op_torch_shape"] = item(record, "shape");
    return new_operator("Const", op_name, py::list(), attrs, tracker);
}

py::dict zeros_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object size = item(input_record(inputs[0], outputs), "value");
    return result_record(import("torch").attr("zeros")(size), true);
}

// The number of a number-to-tensor node, which must be known while compiling: the
// constant it becomes has no other content.
py::object known_number(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    py::object num = item(input_record(inputs[0], outputs), "value");
    if (num.is_none())
        fail("[ERROR] The number of the prim::NumToTensor node " + str_of(output_name(node)) +
             " is not known while compiling!");
    py::list wrapped;
    wrapped.append(num);
    return import("numpy").attr("array")(wrapped);
}

py::object convert_num_to_tensor(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::dict attrs;
    attrs["value"] = known_number(node, outputs);
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    return new_operator("Const", op_name, py::list(), attrs, tracker);
}

py::dict num_to_tensor_info(py::object node, py::object outputs) {
    py::object num = known_number(node, outputs);
    py::dict record;
    record["value"] = num;
    record["shape"] = py::list(import("numpy").attr("shape")(num));
    return record;
}

// The whole size list (no axis input, an axis of the None type or recorded as None), or
// the entry at one axis.
py::dict size_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object shape = item(input_record(inputs[0], outputs), "shape");
    py::object axis = py::none();
    if (inputs.size() > 1) {
        py::object axis_type = inputs[1].attr("type")();
        if (!py::type::of(axis_type).is(import("torch").attr("_C").attr("NoneType")))
            axis = item(input_record(inputs[1], outputs), "value");
    }
    py::dict record;
    if (!axis.is_none()) {
        record["value"] = shape[axis];
        record["shape"] = py::none();
    } else {
        record["value"] = py::list(shape);
        record["shape"] = py::int_(py::len(shape));
    }
    return record;
}

// ---- power -------------------------------------------------------------------------------

bool is_exact_array(py::handle value) { return py::type::of(value).is(import("numpy").attr("ndarray")); }

py::object convert_pow(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object exponent = item(input_record(inputs[1], outputs), "value");
    py::list names;
    names.append(input_name(inputs[0], outputs));
    if (is_exact_array(exponent)) {
        if (py::len(exponent.attr("shape")) != 1 || py::int_(exponent.attr("shape")[py::int_(0)]).cast<int64_t>() != 1)
            fail("[ERROR] When the NPU Pow operator's in1 is a tensor, its shape must be [1]!");
        exponent = exponent[py::int_(0)];
    }
    py::dict attrs;
    attrs["exponent"] = exponent;
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    return new_operator("Pow", op_name, names, attrs, tracker);
}

py::dict pow_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object base = input_record(inputs[0], outputs);
    item(base, "shape");
    const bool known = !item(base, "value").is_none();
    py::object exponent = item(input_record(inputs[1], outputs), "value");
    const bool number = PyLong_CheckExact(exponent.ptr()) || PyFloat_CheckExact(exponent.ptr());
    if (!number && !is_exact_array(exponent)) fail("[ERROR] The input1 type of NPU pow operator is incorrect!");
    if (!number) {
        if (py::len(exponent) != 1 || count_at_least_one(to_int_vector(exponent.attr("shape"), "exponent shape")) != 1)
            fail("[ERROR] When the input1 of NPU pow operator is a tensor, its shape must be [1]!");
        exponent = exponent[py::int_(0)];
    }
    return result_record(import("torch").attr("pow")(example_tensor(base), exponent), known);
}

// ---- the four arithmetic operators ---------------------------------------------------------

py::tuple get_arith_instr_gen(py::object in0_shape, py::object in1_shape, py::object small_shape, py::object large_shape,
                              py::object small_value, py::object /*small_op_index*/, std::string cmd_type) {
    std::string warning;
    const arith::Form f = arith::choose_form(
        to_int_vector(in0_shape, "in0_shape"), to_int_vector(in1_shape, "in1_shape"),
        to_int_vector(small_shape, "small_shape"), to_int_vector(large_shape, "large_shape"), !small_value.is_none(),
        cmd_type, warning);
    if (!warning.empty()) print_line(warning);
    return py::make_tuple(f.cmd_op, f.need_expand_cmd, f.need_broadcast);
}

// The layout a constant operand is read in, where it differs from its record (`record`,
// of `old_shape`): the values of the record at `shape` (the operand given the other's rank),
// or broadcast to the large operand's `large` shape while compiling (`broadcast`). Added to
// `reads` under the operand's name; a run-time operand is read as it lies. The record stays
// as inference gave it: every reader of a constant states the layout it reads, and the
// front end gives each layout its reader (bind_constant_layouts.hpp).
void note_read_layout(py::dict reads, py::handle name, py::handle record, const Shape& old_shape, const Shape& shape,
                      const Shape* large) {
    py::object value = item(record, "value");
    if (value.is_none() || (shape == old_shape && !large)) return;
    py::module_ np = import("numpy");
    py::dict laid;
    if (large) {
        py::object zeros = np.attr("zeros")(py::tuple(to_list(*large)), py::arg("dtype") = np.attr("float32"));
        py::object broadcast = zeros.attr("__add__")(np.attr("array")(value).attr("reshape")(to_list(shape)));
        laid["shape"] = py::list(broadcast.attr("shape"));
        laid["value"] = broadcast;
    } else {
        py::list extended = to_list(shape);
        laid["shape"] = extended;
        laid["value"] = value.attr("reshape")(extended);
    }
    reads[py::str(str_of(name))] = laid;
}

// The form of the node's operands and the layouts it reads its constant operands in
// (note_read_layout): (form, expansion flag, operand positions, {operand name: layout}).
py::tuple arith_operator_preprocess(py::object op_name, std::string op_type, py::object input_names, py::object outputs) {
    py::object name0 = input_names[py::int_(0)], name1 = input_names[py::int_(1)];
    py::object in0 = item(outputs, str_of(name0).c_str()), in1 = item(outputs, str_of(name1).c_str());
    const Shape in0_shape = to_int_vector(item(in0, "shape"), "in0 shape");
    const bool in0_known = !item(in0, "value").is_none();
    const Shape in1_shape = to_int_vector(item(in1, "shape"), "in1 shape");
    const bool in1_known = !item(in1, "value").is_none();
    const Shape out_shape = to_int_vector(item(output_record(outputs, op_name), "shape"), "output shape");

    const arith::OperandPlan plan = arith::extend_operands(op_type, in0_shape, in1_shape, out_shape);
    std::string warning;
    const arith::Form f = arith::operand_form(op_type, plan, in0_known, in1_known, warning);
    if (!warning.empty()) print_line(warning);

    const int small = 1 - plan.large_index;
    const Shape& large_shape = plan.large_index == 0 ? plan.in0 : plan.in1;
    py::dict reads;
    note_read_layout(reads, name0, in0, in0_shape, plan.in0, f.need_broadcast && small == 0 ? &large_shape : nullptr);
    note_read_layout(reads, name1, in1, in1_shape, plan.in1, f.need_broadcast && small == 1 ? &large_shape : nullptr);
    py::dict index;
    index["large_op_index"] = plan.large_index;
    index["small_op_index"] = small;
    return py::make_tuple(f.cmd_op, f.need_expand_cmd, index, reads);
}

// The rounding mode of an "aten::div" node of three inputs: None, "floor" or "trunc".
py::object rounding_mode(py::handle node, py::handle outputs) {
    return item(input_record(node_inputs(node)[2], outputs), "value");
}

// The arithmetic converters: Add and Sub accept only a factor of 1 on the second operand.
// aten::rsub(x, c, alpha) is c - alpha * x: a Sub of its two operands in the other order.
struct ArithKind {
    const char* converter;
    const char* type;
    bool has_alpha;
    const char* function;  // the torch function the alpha message names
    bool swapped;          // the node's operands are the Sub's in the other order
};
const ArithKind ARITH_KINDS[] = {{"_add", "Add", true, "add", false},
                                 {"_sub", "Sub", true, "sub", false},
                                 {"_rsub", "Sub", true, "rsub", true},
                                 {"_mul", "Mul", false, "mul", false},
                                 {"_div", "Div", false, "div", false}};

py::object convert_arith(const ArithKind& k, py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    // No command rounds a quotient: a division that rounds compiles where torch computed its
    // result while compiling (the driver refuses it elsewhere), as a constant of that result.
    if (std::string(k.type) == "Div" && inputs.size() == 3 && !rounding_mode(node, outputs).is_none()) {
        py::object record = output_record(outputs, op_name);
        if (item(record, "value").is_none())
            fail("[ERROR] Div operator " + str_of(op_name) + " rounds its quotient (rounding_mode " +
                 repr_of(rounding_mode(node, outputs)) + "), which the NPU computes only on values known while compiling");
        py::dict one;
        one[op_name] = record;
        return py::list(import_module("torch_layers").attr("NpuOpsFactory").attr("convert_and_create_const_ops")(one))[0];
    }
    py::dict attrs;
    if (k.has_alpha) {
        attrs["alpha"] = item(input_record(inputs[2], outputs), "value");
        py::object alpha = attrs["alpha"];
        const int differs = PyObject_RichCompareBool(alpha.ptr(), py::int_(1).ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs)
            fail_value("[ERROR] The NPU " + std::string(k.type) + " operator does not support the 'alpha' parameter in torch." +
                       k.function + " if it is not equal to 1. This one has alpha " + repr_of(alpha) + ".");
    }
    py::list names;
    names.append(input_name(inputs[k.swapped ? 1 : 0], outputs));
    names.append(input_name(inputs[k.swapped ? 0 : 1], outputs));
    py::tuple form = refused_in_one_line([&] { return arith_operator_preprocess(op_name, k.type, names, outputs); });
    attrs["op_torch_shape"] = item(output_record(outputs, op_name), "shape");
    if (py::len(form[3]) > 0) attrs[arith::CONSTANT_READ_LAYOUTS] = form[3];
    return import_module("torch_layers").attr(k.type)(
        op_name, names, py::arg("attrs") = attrs, py::arg("cmd_op") = form[0], py::arg("need_expand_cmd") = form[1],
        py::arg("large_small_input_index") = form[2], py::arg("reference_tracker") = tracker);
}

void bind_arith_converter(py::module_& m, const char* name) {
    for (const ArithKind& k : ARITH_KINDS) {
        if (std::string(name) != k.converter) continue;
        m.def(name, [&k](py::object node, py::object outputs, py::object tracker) {
            return convert_arith(k, node, outputs, tracker);
        }, py::arg("node"), py::arg("outputs"), py::arg("reference_tracker"));
        return;
    }
    fail("[BUG] no arithmetic converter " + std::string(name));
}

// The arithmetic inference functions: known operands only when both are, else random
// tensors of both recorded shapes.
template <const char* Operation>
py::dict arith_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object in0 = input_record(inputs[0], outputs), in1 = input_record(inputs[1], outputs);
    py::object shape0 = item(in0, "shape"), value0 = item(in0, "value");
    py::object shape1 = item(in1, "shape"), value1 = item(in1, "value");
    const bool known = !value0.is_none() && !value1.is_none();
    if (!known) {
        const auto dims0 = record_dims(in0), dims1 = record_dims(in1);
        if (dims0 && dims1)
            if (const auto shape = record_shapes::broadcast(*dims0, *dims1)) return unknown_record(*shape);
    }
    py::module_ torch = import("torch");
    py::object x = known ? value_tensor(value0) : torch.attr("randn")(shape0);
    py::object y = known ? value_tensor(value1) : torch.attr("randn")(shape1);
    // a division's rounding mode, "floor" or "trunc" (None: a true division)
    if (std::string(Operation) == "div" && inputs.size() == 3)
        return result_record(torch.attr(Operation)(x, y, py::arg("rounding_mode") = rounding_mode(node, outputs)), known);
    return result_record(torch.attr(Operation)(x, y), known);
}

constexpr char kTorchAdd[] = "add", kTorchSub[] = "sub", kTorchRsub[] = "rsub", kTorchMul[] = "mul",
               kTorchDiv[] = "div";

// ---- registration ------------------------------------------------------------------------

#define ONE_INPUT_BODIES(converter, info)                                    \
    const NodeFunctionBody converter##_body("_" #converter, bind_one_input_converter); \
    const NodeFunctionBody converter##_info_body("_" #info, bind_one_input_info);

ONE_INPUT_BODIES(relu, relu_info)
ONE_INPUT_BODIES(relu6, relu6_info)
ONE_INPUT_BODIES(selu, selu_info)
ONE_INPUT_BODIES(silu, silu_info)
ONE_INPUT_BODIES(sigmoid, sigmoid_info)
ONE_INPUT_BODIES(tanh, tanh_info)
ONE_INPUT_BODIES(exp, exp_info)
ONE_INPUT_BODIES(log, log_info)
ONE_INPUT_BODIES(sqrt, sqrt_info)
ONE_INPUT_BODIES(square, square_info)
ONE_INPUT_BODIES(reciprocal, reciprocal_info)
ONE_INPUT_BODIES(negative, negative_info)
ONE_INPUT_BODIES(rsqrt, rsqrt_info)
ONE_INPUT_BODIES(abs, abs_info)
ONE_INPUT_BODIES(zeros_like, zeros_like_info)
#undef ONE_INPUT_BODIES

const NodeFunctionBody hardtanh_body("_hardtanh", [](py::module_& m, const char* n) { bind_converter(m, n, convert_hardtanh); });
const NodeFunctionBody hardtanh_info_body("_hardtanh_info", [](py::module_& m, const char* n) { bind_info(m, n, hardtanh_info); });
const NodeFunctionBody prelu_body("_prelu", [](py::module_& m, const char* n) { bind_converter(m, n, convert_prelu); });
const NodeFunctionBody prelu_info_body("_prelu_info", [](py::module_& m, const char* n) { bind_info(m, n, prelu_info); });
const NodeFunctionBody zeros_body("_zeros", [](py::module_& m, const char* n) { bind_converter(m, n, convert_zeros); });
const NodeFunctionBody zeros_info_body("_zeros_info", [](py::module_& m, const char* n) { bind_info(m, n, zeros_info); });
const NodeFunctionBody num_to_tensor_body("_num_to_tensor",
                                          [](py::module_& m, const char* n) { bind_converter(m, n, convert_num_to_tensor); });
const NodeFunctionBody num_to_tensor_info_body("_num_to_tensor_info",
                                               [](py::module_& m, const char* n) { bind_info(m, n, num_to_tensor_info); });
const NodeFunctionBody size_info_body("_size_info", [](py::module_& m, const char* n) { bind_info(m, n, size_info); });
const NodeFunctionBody pow_body("_pow", [](py::module_& m, const char* n) { bind_converter(m, n, convert_pow); });
const NodeFunctionBody pow_info_body("_pow_info", [](py::module_& m, const char* n) { bind_info(m, n, pow_info); });

const NodeFunctionBody add_body("_add", bind_arith_converter);
const NodeFunctionBody sub_body("_sub", bind_arith_converter);
const NodeFunctionBody rsub_body("_rsub", bind_arith_converter);
const NodeFunctionBody mul_body("_mul", bind_arith_converter);
const NodeFunctionBody div_body("_div", bind_arith_converter);
const NodeFunctionBody add_info_body("_add_info", [](py::module_& m, const char* n) { bind_info(m, n, arith_info<kTorchAdd>); });
const NodeFunctionBody sub_info_body("_status_info", [](py::module_& m, const char* n) { bind_info(m, n, arith_info<kTorchSub>); });
const NodeFunctionBody rsub_info_body("_rsub_info", [](py::module_& m, const char* n) { bind_info(m, n, arith_info<kTorchRsub>); });
const NodeFunctionBody mul_info_body("_mul_info", [](py::module_& m, const char* n) { bind_info(m, n, arith_info<kTorchMul>); });
const NodeFunctionBody div_info_body("_div_info", [](py::module_& m, const char* n) { bind_info(m, n, arith_info<kTorchDiv>); });

const NodeFunctionBody arith_form_body("get_arith_instr_gen", [](py::module_& m, const char* n) {
    m.def(n, &get_arith_instr_gen, py::arg("in0_shape"), py::arg("in1_shape"), py::arg("small_shape"),
          py::arg("large_shape"), py::arg("small_value"), py::arg("small_op_index"), py::arg("cmd_type"));
});
const NodeFunctionBody arith_preprocess_body("arith_operator_preprocess", [](py::module_& m, const char* n) {
    m.def(n, &arith_operator_preprocess, py::arg("op_name"), py::arg("op_type"), py::arg("input_names"),
          py::arg("outputs"));
});

}  // namespace
}  // namespace npu::torch_ops
