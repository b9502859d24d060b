// npu_compiler.v150.flop_count: FLOPs formulas of the operators, from shapes alone.
// Every public formula takes (input_shapes, out_shape, attrs) and returns a count.
#include <string>

#include "host/python_host.hpp"
#include "common/shape_math.hpp"
#include "flops.hpp"

using namespace npu;

namespace {

constexpr const char* BROADCAST_ERROR = "[ERROR] Broadcasting error";
constexpr const char* FORMAT_ERROR = "Unsupported data format!";

// Returning py::object performs the lookup here; a pybind11 accessor would put it off until its
// value is used, and the calls made only for their error would then check nothing.
py::object at(py::handle seq, py::ssize_t i) { return seq[py::int_(i)]; }
int64_t dim(py::handle shape, py::ssize_t i) { return to_int(at(shape, i), "shape dimension"); }
flops::Shape shape_of(py::handle shape) { return to_int_vector(shape, "shape dimension"); }
int64_t count_of(py::handle shape) { return count_at_least_one(shape_of(shape)); }

// "NHWC" or "NCHW", given as text or as the bytes a model attribute holds.
std::string layout_of(py::handle data_format) {
    // The std::string cast takes bytes as they are and text as UTF-8, so both forms compare equal
    // to the layout names.
    if (PyBytes_Check(data_format.ptr())) return data_format.cast<std::string>();
    if (PyUnicode_Check(data_format.ptr())) return data_format.cast<std::string>();
    return std::string();
}

// The output's batch, height, width and channels by layout; the channel element
// is only looked up unless `channels_counted`.
flops::OutputDims output_dims(py::handle out_shape, const std::string& layout, bool channels_counted) {
    const bool nhwc = layout == "NHWC";
    // The layout is checked before any dimension is read, so an unknown format is reported ahead
    // of a malformed shape.
    if (!nhwc && layout != "NCHW") fail_value(FORMAT_ERROR);
    const py::ssize_t h = nhwc ? 1 : 2, w = nhwc ? 2 : 3, c = nhwc ? 3 : 1;
    flops::OutputDims d{dim(out_shape, 0), 0, 0, 0};
    // The channel element is read here for NCHW and after the width for NHWC, so the lookups run
    // in ascending index order under both layouts. In the uncounted case the comma expression
    // still performs the lookup, so a missing element raises, but it yields 0 without converting
    // the element to an integer.
    if (!nhwc) d.channels = channels_counted ? dim(out_shape, c) : (at(out_shape, c), 0);
    d.height = dim(out_shape, h);
    d.width = dim(out_shape, w);
    if (nhwc) d.channels = channels_counted ? dim(out_shape, c) : (at(out_shape, c), 0);
    return d;
}

py::list broadcast_shape_of(py::handle shape0, py::handle shape1) {
    return to_list(broadcast_shape(shape_of(shape0), shape_of(shape1), BROADCAST_ERROR));
}

// Uses the same broadcast and error text as broadcast_shape_of, but stays in C++ and returns the
// element count instead of a host list.
int64_t flops_arith(py::handle shape0, py::handle shape1) {
    return count_at_least_one(broadcast_shape(shape_of(shape0), shape_of(shape1), BROADCAST_ERROR));
}

// The convolution family: [input, filter] shapes, the output shape and the layout.
int64_t conv_flops(py::handle input_shapes, py::handle out_shape, py::handle attrs, bool depthwise, bool with_bias) {
    // The lookup still makes an empty input list fail at index 0.
    at(input_shapes, 0);  // the data input's shape is looked up, not used
    py::object filter_shape = at(input_shapes, 1);
    const std::string layout = layout_of(item(attrs, "data_format"));
    // Exactly four elements are read, so a shorter filter fails in dim before require_filter sees
    // it, and any further elements are dropped.
    const flops::Shape filter{dim(filter_shape, 0), dim(filter_shape, 1), dim(filter_shape, 2), dim(filter_shape, 3)};
    // The channel count stays 0 because both convolution formulas take their channels from the
    // filter.
    const flops::OutputDims out = output_dims(out_shape, layout, false);
    return depthwise ? flops::ds_conv2d(filter, out, with_bias) : flops::conv2d(filter, out, with_bias);
}

int64_t matmul_flops(py::handle input_shapes, bool with_bias) {
    py::object input_shape = at(input_shapes, 0), filter_shape = at(input_shapes, 1);
    // Only the filter's second dimension is used, as the number of output columns. Input [32, 128]
    // with filter [128, 10] gives 2 * 32 * 128 * 10 = 81920, and the bias adds 10.
    return flops::matmul(dim(input_shape, 0), dim(input_shape, 1), dim(filter_shape, 1), with_bias);
}

int64_t pool_flops(py::handle out_shape, py::handle attrs) {
    const std::string layout = layout_of(item(attrs, "data_format"));
    py::object pool_size = item(attrs, "pool_size");
    // The window comes from elements 1 and 2 under both layouts; only the output shape is read by
    // layout.
    const int64_t pool_h = dim(pool_size, 1), pool_w = dim(pool_size, 2);
    // Here the channels are needed as a factor: NHWC output [1, 4, 4, 8] with a 2x2 window gives
    // 128 * 4 = 512.
    return flops::pool(output_dims(out_shape, layout, true), pool_h, pool_w);
}

int64_t reduce_flops(py::handle input_shape, py::handle attrs) {
    py::object axis = item(attrs, "axis");
    std::vector<int64_t> axes;
    // A single integer axis is wrapped into a one-element list, so both forms share the same
    // reduction.
    if (PyLong_Check(axis.ptr())) axes.push_back(to_int(axis, "axis"));
    else axes = to_int_vector(axis, "axis");
    return flops::reduce(shape_of(input_shape), axes);
}

// A template because each lambda has its own type. All formulas registered through it share the
// same three keyword names, so a caller can choose one by name and call it without knowing the
// operator.
template <class Formula>
void def_formula(py::module_& m, const char* name, Formula formula) {
    m.def(name, formula, py::arg("input_shapes"), py::arg("out_shape"), py::arg("attrs"));
}

}  // namespace

NPU_MODULE(flop_count, m) {
    m.doc() = "FLOPs of one operator, counted from the shapes of its tensors.";

    m.def("_get_broadcast_shape", &broadcast_shape_of, py::arg("shape0"), py::arg("shape1"));
    // Takes the two shapes as separate arguments, unlike the formulas below; out_shape is accepted
    // only to complete the signature.
    m.def("_flops_arith", [](py::object input0_shape, py::object input1_shape, py::object /*out_shape*/) {
        return flops_arith(input0_shape, input1_shape);
    }, py::arg("input0_shape"), py::arg("input1_shape"), py::arg("out_shape"));

    // One-input element-wise work: the element count of the first input (twice for rsqrt).
    for (const char* name : {"flops_sqrt", "flops_square", "flops_negative", "flops_log", "flops_reciprocal",
                             "flops_batch_normal"})
        def_formula(m, name, [](py::object input_shapes, py::object, py::object) {
            return count_of(at(input_shapes, 0));
        });
    def_formula(m, "flops_rsqrt", [](py::object input_shapes, py::object, py::object) {
        return checked_mul(count_of(at(input_shapes, 0)), 2);
    });

    // Two-input element-wise work: the element count of the broadcast shape.
    for (const char* name : {"flops_arithmetic", "flops_biasadd"})
        def_formula(m, name, [](py::object input_shapes, py::object, py::object) {
            return flops_arith(at(input_shapes, 0), at(input_shapes, 1));
        });
    // Each broadcast element counts twice, for the subtraction and the squaring.
    def_formula(m, "flops_squared_difference", [](py::object input_shapes, py::object, py::object) {
        return checked_mul(flops_arith(at(input_shapes, 0), at(input_shapes, 1)), 2);
    });

    def_formula(m, "flops_matmul", [](py::object input_shapes, py::object, py::object) {
        return matmul_flops(input_shapes, false);
    });
    def_formula(m, "flops_matmul_biasadd", [](py::object input_shapes, py::object, py::object) {
        return matmul_flops(input_shapes, true);
    });
    // The first argument is one shape here, not a list of shapes, although its keyword is still
    // input_shapes.
    def_formula(m, "flops_reduce", [](py::object input_shape, py::object, py::object attrs) {
        return reduce_flops(input_shape, attrs);
    });
    def_formula(m, "flops_pool", [](py::object, py::object out_shape, py::object attrs) {
        return pool_flops(out_shape, attrs);
    });
    // The four convolution entries differ only in the last two flags, depthwise and with_bias.
    def_formula(m, "flops_conv2d", [](py::object input_shapes, py::object out_shape, py::object attrs) {
        return conv_flops(input_shapes, out_shape, attrs, false, false);
    });
    def_formula(m, "flops_conv2d_biasadd", [](py::object input_shapes, py::object out_shape, py::object attrs) {
        return conv_flops(input_shapes, out_shape, attrs, false, true);
    });
    def_formula(m, "flops_ds_conv2d", [](py::object input_shapes, py::object out_shape, py::object attrs) {
        return conv_flops(input_shapes, out_shape, attrs, true, false);
    });
    def_formula(m, "flops_ds_conv2d_biasadd", [](py::object input_shapes, py::object out_shape, py::object attrs) {
        return conv_flops(input_shapes, out_shape, attrs, true, true);
    });
}
