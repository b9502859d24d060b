// The pooling, nearest upsampling and reduction nodes: their inference functions, which
// record PyTorch's own result on the example tensor, and their converters, which copy the
// node's parameters into one operator's attributes. What the NPU accepts of them (the
// adaptive output sizes, the one whole upsampling factor, max pooling in ceil mode) is
// decided in plain C++ (pool_checks.hpp) when the node is converted, apart from its record,
// so that a refused node still gives the shape the model goes on with and the refusals
// after it come in the same compile; this file reads and writes the value records.
#include <initializer_list>
#include <optional>
#include <string>

#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"
#include "pool_checks.hpp"

namespace npu::torch_ops {
namespace {

py::object functional(const char* name) { return import("torch").attr("nn").attr("functional").attr(name); }

py::object value_of(py::handle input, py::handle outputs) { return item(input_record(input, outputs), "value"); }

// A recorded value as a list of integers, or none when it is no such list.
std::optional<pool::Shape> int_list(py::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return std::nullopt;
    pool::Shape out;
    for (py::handle v : value) {
        if (!PyLong_Check(v.ptr())) return std::nullopt;
        out.push_back(to_int(v, "output size"));
    }
    return out;
}

// A new operator of `cls` as every converter makes one: name and input names by position,
// attributes and tracker by keyword.
py::object new_operator(const char* cls, py::handle op_name, py::handle input_name, py::dict attrs, py::handle tracker) {
    py::list names;
    names.append(input_name);
    return import_module("torch_layers").attr(cls)(op_name, names, py::arg("attrs") = attrs,
                                                  py::arg("reference_tracker") = tracker);
}

py::object torch_shape(py::handle outputs, py::handle op_name) { return item(item(outputs, str_of(op_name).c_str()), "shape"); }

// ---- inference -------------------------------------------------------------------------

// "aten::max_pool2d": PyTorch's own pooling, in ceil mode where the node asks for it (the
// shape the model goes on with; the converter refuses a ceil-mode shape the NPU does not
// compute).
py::dict max_pool2d_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    const bool ceil = inputs.size() > 5 && value_of(inputs[5], outputs).equal(py::bool_(true));
    return one_tensor_info(node, outputs, 4, [ceil](py::object x, py::list a) {
        return functional("max_pool2d")(x, a[0], a[1], a[2], a[3], py::arg("ceil_mode") = ceil);
    });
}

py::dict avg_pool2d_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 3, [](py::object x, py::list a) {
        return functional("avg_pool2d")(x, a[0], a[1], a[2]);
    });
}

py::dict adaptive_avg_pool2d_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list a) {
        return functional("adaptive_avg_pool2d")(x, a[0]);
    });
}

// "aten::upsample_nearest2d": PyTorch's own upsampling, by the scale factors (input 2) or to
// the output size (input 1) the node gives; the converter refuses an output size.
py::dict upsample_nearest2d_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::object factors = inputs.size() == 4 ? py::object(py::none()) : value_of(inputs[2], outputs);
    py::object interpolate = functional("interpolate");
    py::object x = example_tensor(record);
    // (the overload of the size and the two scales, four inputs: the size gives the shape)
    if (inputs.size() == 4 || factors.is_none())
        return result_record(interpolate(x, py::arg("size") = value_of(inputs[1], outputs), py::arg("mode") = "nearest"),
                             known);
    return result_record(interpolate(x, py::arg("scale_factor") = factors, py::arg("mode") = "nearest"), known);
}

// "aten::sum" and "aten::mean": over every element (2 inputs) or over a list of dimensions
// with the keep-dimension flag (4 inputs); the element type is never read.
py::dict reduce_info(py::object node, py::object outputs, const char* kind, const char* function) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::object x = example_tensor(record);
    py::object reduce = import("torch").attr(function);
    const size_t count = inputs.size();
    if (count == 2) return result_record(reduce(x), known);
    if (count != 4) fail("[ERROR] The " + std::string(kind) + " operator has " + std::to_string(count) + " inputs!");
    py::object dim = value_of(inputs[1], outputs);
    py::object keepdim = value_of(inputs[2], outputs);
    return result_record(reduce(x, py::arg("dim") = dim, py::arg("keepdim") = keepdim), known);
}

py::dict reduce_sum_info(py::object node, py::object outputs) { return reduce_info(node, outputs, "aten::sum", "sum"); }
py::dict reduce_mean_info(py::object node, py::object outputs) { return reduce_info(node, outputs, "aten::mean", "mean"); }

// ---- converters ------------------------------------------------------------------------

// The window parameters of a pooling node (inputs 1 and on, as recorded) and its output shape.
py::dict window_attrs(py::list inputs, py::handle outputs, py::handle op_name, std::initializer_list<const char*> keys) {
    py::dict attrs;
    size_t at = 1;
    for (const char* key : keys) attrs[key] = value_of(inputs[at++], outputs);
    attrs["op_torch_shape"] = torch_shape(outputs, op_name);
    return attrs;
}

// The checks of a window pooling's shape step, made on the node's records when it is
// converted, so that its refusal comes in graph order with the other converters' refusals.
void check_window(pool::WindowKind kind, py::handle op_name, py::handle input, py::handle outputs, py::dict attrs) {
    py::object in_shape = item(input_record(input, outputs), "shape");
    if (in_shape.is_none()) return;  // no shape known: the shape step checks it
    auto ints = [&](const char* key) { return to_int_vector(attrs[key], key); };
    const bool max = kind == pool::WindowKind::Max;
    pool::check_window_pool(kind, str_of(op_name), pool::channels_last_dims(to_int_vector(in_shape, "shape")),
                            ints("kernel"), ints("stride"), ints("padding"), max ? ints("dilation") : pool::Shape{});
}

// A max pooling in ceil mode runs as the rounded-down one: refused where the two shapes differ
// (the windows would run past the input).
void check_ceil_mode(py::handle op_name, py::list inputs, py::handle outputs, py::dict attrs) {
    if (inputs.size() <= 5 || !value_of(inputs[5], outputs).equal(py::bool_(true))) return;
    py::object in_shape = item(input_record(inputs[0], outputs), "shape");
    if (in_shape.is_none()) return;  // no shape known: nothing to compare
    auto ints = [&](const char* key) { return to_int_vector(attrs[key], key); };
    const pool::Shape floor = pool::floor_pool_shape(to_int_vector(in_shape, "shape"), ints("kernel"), ints("stride"),
                                                     ints("padding"), ints("dilation"));
    pool::check_ceil_mode_shape(str_of(op_name), floor, to_int_vector(attrs["op_torch_shape"], "shape"));
}

py::object convert_max_pool2d(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object name = input_name(inputs[0], outputs);
    py::dict attrs = window_attrs(inputs, outputs, op_name, {"kernel", "stride", "padding", "dilation"});
    check_ceil_mode(op_name, inputs, outputs, attrs);
    check_window(pool::WindowKind::Max, op_name, inputs[0], outputs, attrs);
    return new_operator("MaxPool2d", op_name, name, attrs, tracker);
}

// Average pooling runs with PyTorch's default options, or with values that compute the same:
// ceil mode where every window fits whole (the rounded-up shape is the rounded-down one), a
// divisor equal to the window's size (the padding counted, every window divides by it). Any
// other value is refused naming it.
py::object convert_avg_pool2d(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object name = input_name(inputs[0], outputs);
    py::dict attrs = window_attrs(inputs, outputs, op_name, {"kernel", "stride", "padding"});
    py::object ceil_mode = value_of(inputs[4], outputs);
    py::object count_include_pad = value_of(inputs[5], outputs);
    py::object divisor_override = value_of(inputs[6], outputs);
    auto refuse = [&](const std::string& argument) {
        fail("[ERROR] The configuration of Avg_pool2d " + str_of(inputs[0].attr("debugName")()) +
             " parameters is wrong, ceil_mode, count_include_pad, divisor_override must use default value!: its "
             "argument " + argument);
    };
    auto ints = [&](const char* key) { return to_int_vector(attrs[key], key); };
    if (!count_include_pad.equal(py::bool_(true)))
        refuse("count_include_pad is " + repr_of(count_include_pad) + ", where the NPU computes True alone");
    if (!ceil_mode.equal(py::bool_(false))) {
        py::object in_shape = item(input_record(inputs[0], outputs), "shape");
        const pool::Shape ceil = to_int_vector(attrs["op_torch_shape"], "shape");
        const bool whole = ceil_mode.equal(py::bool_(true)) && !in_shape.is_none() &&
                           pool::floor_pool_shape(to_int_vector(in_shape, "shape"), ints("kernel"), ints("stride"),
                                                  ints("padding"), {1, 1}) == ceil;
        if (!whole)
            refuse("ceil_mode is " + repr_of(ceil_mode) + ", where the NPU computes the windows that fit whole alone "
                   "(torch pools to " + list_text(ceil) + ")");
    }
    if (!divisor_override.is_none()) {
        const pool::Shape k = ints("kernel");
        const int64_t window = k.empty() ? 0 : k.front() * k[k.size() == 1 ? 0 : 1];
        if (!PyLong_CheckExact(divisor_override.ptr()) || divisor_override.cast<int64_t>() != window)
            refuse("divisor_override is " + repr_of(divisor_override) + ", where the NPU divides by the window's " +
                   std::to_string(window) + " elements alone");
    }
    check_window(pool::WindowKind::Average, op_name, inputs[0], outputs, attrs);
    return new_operator("AvgPool2d", op_name, name, attrs, tracker);
}

py::object convert_adaptive_avg_pool2d(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object name = input_name(inputs[0], outputs);
    py::dict attrs = window_attrs(inputs, outputs, op_name, {"output_size"});
    py::object in_shape = item(input_record(inputs[0], outputs), "shape");
    if (!in_shape.is_none())
        pool::check_adaptive_output_size(to_int_vector(in_shape, "shape"), int_list(attrs["output_size"]),
                                         str_of(attrs["output_size"]));
    return new_operator("AdaptiveAvgPool2d", op_name, name, attrs, tracker);
}

// The scale factors of an output size that is a whole multiple of the input's height and
// width (F.interpolate with recompute_scale_factor=True, or given a size), which torch's
// nearest sampling reads as those factors; none for another size.
std::optional<std::vector<double>> factors_of_size(py::handle size, py::handle in_shape) {
    const std::optional<std::vector<int64_t>> out = int_list(size), in = int_list(in_shape);
    if (!out || !in || out->size() != 2 || in->size() != 4) return std::nullopt;
    std::vector<double> factors;
    for (size_t k = 0; k < 2; ++k) {
        const int64_t from = (*in)[2 + k], to = (*out)[k];
        if (from <= 0 || to % from != 0) return std::nullopt;
        factors.push_back(static_cast<double>(to / from));
    }
    return factors;
}

// One factor for height and width, on a four-axis input, whole: the operator repeats each
// element that many times along both axes.
py::object convert_upsample_nearest2d(py::object node, py::object outputs, py::object tracker) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object in_shape = item(input_record(inputs[0], outputs), "shape");
    // two overloads: (input, output_size, scale_factors) and (self, output_size, scales_h,
    // scales_w), whose size alone gives the result (torch's kernel repeats by the size
    // whatever scales it is given)
    const bool by_scales = inputs.size() == 4;
    py::object factors = by_scales ? py::object(py::none()) : value_of(inputs[2], outputs);
    if (factors.is_none()) {
        py::object size = value_of(inputs[1], outputs);
        const std::optional<std::vector<double>> of_size = factors_of_size(size, in_shape);
        if (!of_size)
            fail("[ERROR] The aten::upsample_nearest2d node " + str_of(op_name) + " gives the output size " +
                 repr_of(size) + ": the NPU UpSampleNearest operator only supports a scale_factor, or a size that is "
                 "a whole multiple of the input's height and width!");
        factors = py::cast(*of_size);
    }
    const int64_t factor = pool::upsample_factor(str_of(op_name), to_double_vector(factors, "scale_factor"),
                                                 str_of(factors), static_cast<size_t>(py::len(in_shape)));
    py::object name = input_name(inputs[0], outputs);
    py::dict attrs;
    attrs["scale_factor"] = py::int_(factor);
    attrs["op_torch_shape"] = torch_shape(outputs, op_name);
    return new_operator("UpSampleNearest", op_name, name, attrs, tracker);
}

// `dim` and `keepdim` as recorded in the four-input form. The two-input form reduces every
// element: its input 1 is the element type (a number when the model names one, which read
// as a dimension would reduce one axis only), so its `dim` is None.
py::object convert_reduce(py::object node, py::object outputs, py::object tracker, const char* cls) {
    py::object op_name = output_name(node);
    py::list inputs = node_inputs(node);
    py::object name = input_name(inputs[0], outputs);
    const bool listed = inputs.size() == 4;
    py::dict attrs;
    attrs["keepdim"] = py::bool_(false);
    attrs["dim"] = listed ? value_of(inputs[1], outputs) : py::none();
    if (listed) attrs["keepdim"] = value_of(inputs[2], outputs);
    attrs["op_torch_shape"] = torch_shape(outputs, op_name);
    return new_operator(cls, op_name, name, attrs, tracker);
}

py::object convert_reduce_sum(py::object node, py::object outputs, py::object tracker) {
    return convert_reduce(node, outputs, tracker, "ReduceSum");
}
py::object convert_reduce_mean(py::object node, py::object outputs, py::object tracker) {
    return convert_reduce(node, outputs, tracker, "ReduceMean");
}

#define NPU_INFO(name, body) \
    const NodeFunctionBody body##_body(name, [](py::module_& m, const char* n) { bind_info(m, n, body); });
#define NPU_CONVERTER(name, body) \
    const NodeFunctionBody body##_body(name, [](py::module_& m, const char* n) { bind_converter(m, n, body); });

NPU_INFO("_max_pool2d_info", max_pool2d_info)
NPU_INFO("_avg_pool2d_info", avg_pool2d_info)
NPU_INFO("_adaptive_avg_pool2d_info", adaptive_avg_pool2d_info)
NPU_INFO("_upsample_nearest2d_info", upsample_nearest2d_info)
NPU_INFO("_reduce_sum_info", reduce_sum_info)
NPU_INFO("_reduce_mean_info", reduce_mean_info)
NPU_CONVERTER("_max_pool2d", convert_max_pool2d)
NPU_CONVERTER("_avg_pool2d", convert_avg_pool2d)
NPU_CONVERTER("_adaptive_avg_pool2d", convert_adaptive_avg_pool2d)
NPU_CONVERTER("_upsample_nearest2d", convert_upsample_nearest2d)
NPU_CONVERTER("_reduce_sum", convert_reduce_sum)
NPU_CONVERTER("_reduce_mean", convert_reduce_mean)

#undef NPU_INFO
#undef NPU_CONVERTER

}  // namespace
}  // namespace npu::torch_ops
