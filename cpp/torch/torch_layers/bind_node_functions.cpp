// The module functions over TorchScript nodes: value-name resolution and bias detection,
// which every converter shares; the node converters and the shape and value inference
// functions, whose bodies come with their families; and the steps of the inference
// protocol every inference function shares, with the pass-through kinds built on them.
#include "bind_node_functions.hpp"

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/op_class_host.hpp"
#include "scalar_types.hpp"

namespace npu::torch_ops {
namespace {

bool has_key(py::handle record, const char* key) { return PySequence_Contains(record.ptr(), py::str(key).ptr()) == 1; }

// A record stands for other values: the pieces of a multi-output node or a forwarded value.
bool needs_resolution(py::handle record) { return has_key(record, "names") || has_key(record, "ref_op_name"); }

void collect_real_names(const std::string& op_name, py::handle outputs, py::list& out,
                        std::unordered_set<std::string>& open) {
    if (!open.insert(op_name).second)
        fail("[ERROR] The value records of " + op_name + " refer back to " + op_name + "!");
    py::object record = item(outputs, op_name.c_str());
    auto take = [&](py::handle name) {
        if (needs_resolution(item(outputs, py::str(name).cast<std::string>().c_str())))
            collect_real_names(py::str(name).cast<std::string>(), outputs, out, open);
        else out.append(name);
    };
    if (has_key(record, "names")) {
        for (py::handle name : item(record, "names")) take(name);
    } else if (has_key(record, "ref_op_name")) {
        take(item(record, "ref_op_name"));
    } else {
        fail("[ERROR] Never should be here!");
    }
    open.erase(op_name);
}

// The names of the values that really produce what `op_name` stands for, depth first.
py::list real_name_search(std::string op_name, py::object outputs) {
    py::list out;
    std::unordered_set<std::string> open;
    collect_real_names(op_name, outputs, out, open);
    return out;
}

}  // namespace

// ---- steps every converter and inference function shares ----------------------------

py::object input_name(py::handle value, py::handle outputs) {
    py::object name = value.attr("debugName")();
    if (!needs_resolution(item(outputs, py::str(name).cast<std::string>().c_str()))) return name;
    return real_name_search(name.cast<std::string>(), py::reinterpret_borrow<py::object>(outputs))[0];
}

OneInputNode read_one_input_node(py::handle node, py::handle outputs) {
    OneInputNode n{output_name(node), node_inputs(node), py::list()};
    n.input_names.append(input_name(n.inputs[0], outputs));
    return n;
}

py::object output_name(py::handle node) { return node_outputs(node)[0].attr("debugName")(); }

py::object input_record(py::handle value, py::handle outputs) {
    return item(outputs, py::str(value.attr("debugName")()).cast<std::string>().c_str());
}

py::object value_tensor(py::handle value) {
    py::module_ torch = import("torch");
    if (py::isinstance<py::array>(value)) {
        py::array array = py::reinterpret_borrow<py::array>(value);
        bool shareable = array.writeable();
        for (py::ssize_t i = 0; i < array.ndim(); ++i) shareable = shareable && array.strides(i) >= 0;
        if (shareable) return torch.attr("from_numpy")(array);
    }
    return torch.attr("tensor")(value);
}

py::object example_tensor(py::handle record) {
    py::object value = item(record, "value");
    return value.is_none() ? import("torch").attr("randn")(item(record, "shape")) : value_tensor(value);
}

py::dict result_record(py::handle result, bool known) {
    py::dict record;
    record["value"] = known ? result.attr("numpy")() : py::none();
    record["shape"] = py::list(result.attr("size")());
    return record;
}

py::dict unknown_record(const std::vector<int64_t>& shape) {
    py::dict record;
    record["value"] = py::none();
    record["shape"] = to_list(shape);
    return record;
}

std::optional<std::vector<int64_t>> record_dims(py::handle record) { return int_list(item(record, "shape")); }

namespace {

// The bodies the families have built, by function name.
std::map<std::string, NodeFunctionBinder>& node_function_bodies() {
    static std::map<std::string, NodeFunctionBinder> bodies;
    return bodies;
}

// The node functions bound as pending, by name.
std::set<std::string>& pending_node_functions() {
    static std::set<std::string> pending;
    return pending;
}

// Binds `name` from its family's body, or as pending with `params` until it has one.
template <size_t N>
void def_node_function(py::module_& m, const char* name, const std::vector<const char*>& params) {
    auto body = node_function_bodies().find(name);
    if (body != node_function_bodies().end()) {
        body->second(m, name);
    } else {
        def_pending_function<N>(m, name, params);
        pending_node_functions().insert(name);
    }
}

}  // namespace

py::tuple whether_has_biasadd(py::object input_ops, py::object outputs) {
    py::list values(input_ops);
    py::object bias = values[2];
    py::module_ jit = import("torch").attr("_C");
    py::object bias_type = bias.attr("type")();
    bool has_biasadd;
    if (py::isinstance(bias_type, jit.attr("TensorType")) || py::isinstance(bias_type, jit.attr("OptionalType")))
        has_biasadd = true;
    else if (py::isinstance(bias_type, jit.attr("NoneType")))
        has_biasadd = false;
    else
        fail_value("[ERROR] The type of torch._C.Value " + str_of(bias_type) + " is not supported!");
    py::list names;
    for (size_t i = 0; i < (has_biasadd ? 3u : 2u); ++i) names.append(input_name(values[i], outputs));
    return py::make_tuple(names, has_biasadd);
}

namespace {

// A pass-through node: the record of its result, naming the input it forwards.
py::dict pass_through_info(py::handle node, py::handle outputs, const char* method) {
    py::list inputs = node_inputs(node);
    py::object source = inputs[0];
    py::object record = input_record(source, outputs);
    const bool known = !item(record, "value").is_none();
    py::dict out = result_record(example_tensor(record).attr(method)(), known);
    out["ref_op_name"] = source.attr("debugName")();
    return out;
}

// "aten::dropout": the data input passes through, in inference mode only.
py::dict dropout_info(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    py::object source = inputs[0];
    py::object record = input_record(source, outputs);
    py::object data_shape = item(record, "shape"), data_value = item(record, "value");
    py::object p = item(input_record(inputs[1], outputs), "value");
    py::object train = item(input_record(inputs[2], outputs), "value");
    if (!train.equal(py::bool_(false)))
        fail("[ERROR] The Dropout operator " + str_of(source.attr("debugName")()) + " drops in training: its argument "
             "train is " + (train.is_none() ? std::string("not known while compiling") : repr_of(train)) +
             ", where the NPU computes train False alone (trace the model in eval mode)");
    py::object ref_op_name = source.attr("debugName")();
    py::module_ torch = import("torch");
    py::object data = data_value.is_none() ? torch.attr("randn")(data_shape) : value_tensor(data_value);
    py::dict out = result_record(torch.attr("dropout")(data, py::arg("p") = p, py::arg("train") = train),
                                 !data_value.is_none());
    out["ref_op_name"] = ref_op_name;
    return out;
}

// "aten::to": forwards its input (its value, where known, unconverted). A conversion to a
// floating type the NPU computes as torch does (scalar_types.hpp), or a move to a device, is
// the pass-through it is on the NPU; one to another element type changes the values and is
// refused naming the node and the type in torch's spelling.
py::dict to_info(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    py::object source = inputs[0];
    py::object record = input_record(source, outputs);
    py::object value = item(record, "value");
    // the element type is the first integer argument: to(x, dtype, ...), to(x, device, dtype, ...)
    for (size_t i = 1; i < inputs.size() && i < 3; ++i) {
        const std::string name = py::str(inputs[i].attr("debugName")()).cast<std::string>();
        if (!PySequence_Contains(outputs.ptr(), py::str(name).ptr())) continue;
        py::object argument = item(item(outputs, name.c_str()), "value");
        if (!PyLong_CheckExact(argument.ptr())) continue;  // a device, a tensor, a flag or None
        const int64_t code = argument.cast<int64_t>();
        if (npu_floating_type(code)) break;
        const std::string type = torch_type_name(code);
        const std::string refusal = "[ERROR] aten::to node " + py::str(output_name(node)).cast<std::string>() +
                                    " converts to " + type + ": only conversions to " + npu_floating_types() +
                                    " compile";
        // A value known while compiling (the integer constant torch writes for torch.tensor([2]))
        // is converted by the compiler, as torch converts it; one at run time is refused, and
        // so is a complex one (the compile holds real numbers alone).
        if (value.is_none() || type.rfind("torch.", 0) != 0 || type.rfind("torch.complex", 0) == 0) fail(refusal);
        py::module_ torch = import("torch");
        py::dict out;
        try {
            out = result_record(value_tensor(value).attr("to")(torch.attr(type.substr(6).c_str())), true);
        } catch (const py::error_already_set&) {
            fail(refusal);  // a type whose values torch holds in no array (torch.float8_e4m3fn)
        }
        return out;  // a value of its own, not the source's
    }
    py::dict out;
    if (value.is_none()) {
        out["value"] = py::none();
        out["shape"] = item(record, "shape");
    } else {
        out = result_record(value_tensor(value), true);
    }
    out["ref_op_name"] = source.attr("debugName")();
    return out;
}

// "aten::Int": the input's value as a plain integer, a fraction cut off toward zero.
py::dict int_info(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    py::object value = item(input_record(inputs[0], outputs), "value");
    py::object number = value;
    if (py::isinstance<py::array>(value)) {
        if (py::len(value.attr("reshape")(-1)) != 1)
            fail_type("only an array of one element converts to an integer, not one of shape " +
                      str_of(value.attr("shape")));
        number = value.attr("item")();
    }
    py::dict out;
    out["value"] = PyLong_CheckExact(number.ptr()) ? number : py::int_(number);
    out["shape"] = py::none();
    return out;
}

// "aten::floor": the value rounded down, where it is known while compiling (the output
// size that F.interpolate reckons from its input's size with recompute_scale_factor=True).
// No command rounds run-time data: a floor of them is refused naming the node.
py::dict floor_info(py::handle node, py::handle outputs) {
    py::object value = item(input_record(node_inputs(node)[0], outputs), "value");
    if (value.is_none())
        fail("[ERROR] aten::floor node " + py::str(output_name(node)).cast<std::string>() +
             " rounds run-time data down, which the NPU does not compute: only a floor of values known while "
             "compiling (a size) compiles");
    return result_record(import("torch").attr("floor")(value_tensor(value)), true);
}

const char* const CONVERTERS_BEFORE_ARITH[] = {
    "_convolution", "_relu",     "_relu6",       "_prelu",   "_selu",      "_silu",      "_hardtanh",
    "_sigmoid",     "_tanh",     "_max_pool2d",  "_avg_pool2d", "_adaptive_avg_pool2d", "_flatten",
    "_linear",      "_matmul",   "_permute",     "_transpose", "_batch_norm", "_pad",    "_reshape",
    "_squeeze",     "_unsqueeze", "_num_to_tensor", "_cat"};
const char* const CONVERTERS_AFTER_ARITH[] = {
    "_add",   "_mul",         "_sub",  "_div",     "_slice",      "_select",     "_reduce_sum",
    "_reduce_mean", "_exp",   "_log",  "_sqrt",    "_square",     "_reciprocal", "_negative",
    "_rsqrt", "_abs",         "_pow",  "_zeros_like", "_zeros",   "_upsample_nearest2d", "_split_with_sizes",
    "_split", "_gru", "_rsub", "_narrow", "_chunk", "_t"};
const char* const INFERENCE_FUNCTIONS[] = {
    "_convolution_info", "_relu_info",        "_relu6_info",      "_prelu_info",       "_selu_info",
    "_silu_info",        "_hardtanh_info",    "_sigmoid_info",    "_tanh_info",        "_max_pool2d_info",
    "_avg_pool2d_info",  "_adaptive_avg_pool2d_info", "_flatten_info", "_linear_info", "_matmul_info",
    "_permute_info",     "_transpose_info",   "_batch_norm_info", "_pad_info",         "_reshape_info",
    "_squeeze_info",     "_unsqueeze_info",   "_slice_info",      "_select_info",      "_cat_info",
    "_split_with_sizes_info", "_split_info",  "_gru_info",        "_dropout_info",     "_contiguous_info",
    "_detach_info",      "_reduce_sum_info",  "_reduce_mean_info", "_exp_info",        "_log_info",
    "_sqrt_info",        "_square_info",      "_reciprocal_info", "_negative_info",    "_rsqrt_info",
    "_abs_info",         "_pow_info",         "_size_info",       "_num_to_tensor_info", "_int_info",
    "_to_info",          "_floor_info",       "_zeros_like_info",  "_zeros_info",      "_upsample_nearest2d_info", "_add_info",
    "_mul_info",         "_status_info",      "_div_info",        "_rsub_info",
    "_narrow_info",      "_chunk_info",       "_t_info"};

void def_converter(py::module_& m, const char* name) {
    def_node_function<3>(m, name, {"node", "outputs", "reference_tracker"});
}

}  // namespace

NodeFunctionBody::NodeFunctionBody(const char* name, NodeFunctionBinder bind) { node_function_bodies()[name] = bind; }

bool node_function_built(const char* name) { return pending_node_functions().count(name) == 0; }

void bind_node_functions(py::module_& m) {
    m.def("real_name_search", &real_name_search, py::arg("op_name"), py::arg("outputs"));
    m.def("_whether_has_biasadd", &whether_has_biasadd, py::arg("input_ops"), py::arg("outputs"));

    for (const char* name : CONVERTERS_BEFORE_ARITH) def_converter(m, name);
    def_node_function<7>(m, "get_arith_instr_gen", {"in0_shape", "in1_shape", "small_shape", "large_shape",
                                                     "small_value", "small_op_index", "cmd_type"});
    def_node_function<4>(m, "arith_operator_preprocess", {"op_name", "op_type", "input_names", "outputs"});
    for (const char* name : CONVERTERS_AFTER_ARITH) def_converter(m, name);

    for (const char* name : INFERENCE_FUNCTIONS) {
        const std::string n = name;
        if (n == "_dropout_info") {
            m.def(name, &dropout_info, py::arg("node"), py::arg("outputs"));
        } else if (n == "_to_info") {
            m.def(name, &to_info, py::arg("node"), py::arg("outputs"));
        } else if (n == "_int_info") {
            m.def(name, &int_info, py::arg("node"), py::arg("outputs"));
        } else if (n == "_floor_info") {
            m.def(name, &floor_info, py::arg("node"), py::arg("outputs"));
        } else if (n == "_detach_info" || n == "_contiguous_info") {
            const char* method = n == "_detach_info" ? "detach" : "contiguous";
            m.def(name, [method](py::object node, py::object outputs) { return pass_through_info(node, outputs, method); },
                  py::arg("node"), py::arg("outputs"));
        } else {
            def_node_function<2>(m, name, {"node", "outputs"});
        }
    }
}

}  // namespace npu::torch_ops
