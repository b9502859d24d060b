// npu_compiler.d180.numeric_support: element sizes, alignment, shapes and
// broadcasting, data formats and quantisation, half precision, histograms.
#include <string>
#include <vector>

#include "host/unit_channels_host.hpp"
#include "common/data_formats.hpp"
#include "host/python_host.hpp"
#include "common/shape_math.hpp"
#include "bind_half_precision.hpp"
#include "bind_histogram.hpp"
#include "quantize.hpp"
#include "shapes.hpp"

using namespace npu;

namespace {

shapes::Shape shape_arg(py::handle shape) { return to_int_vector(shape, "shape dimension"); }

py::list float32_to_quant(py::object value, py::object scale, int64_t bits) {
    if (bits < 1 || bits > 32) fail("[ERROR] float32_to_quant bits " + std::to_string(bits) + " not supported");
    const std::vector<double> values = to_double_vector(value, "float32_to_quant element");
    std::vector<int64_t> out(values.size());
    quantize::quantize(values.data(), values.size(), to_double(scale, "scale"), static_cast<int>(bits), out.data());
    return to_list(out);
}

int64_t get_op_unit_channel(py::args data_formats) {
    std::vector<std::string> formats;
    for (py::handle name : data_formats) formats.push_back(name_of(name));
    return op_unit_channel(formats);
}

py::object lookup_by_id(py::object quant_list, py::object id_, const char* key) {
    py::list found;
    for (py::handle record : py::reinterpret_borrow<py::iterable>(quant_list))
        if (item(record, "id").equal(id_)) found.append(item(record, key));
    if (found.empty()) fail_index("list index out of range: no quantisation record with id " + repr_of(id_));
    return found[0];
}

}  // namespace

NPU_MODULE(numeric_support, m) {
    m.doc() = "Numeric helpers: element sizes, shapes, formats, quantisation, half precision, histograms.";

    // Names this module passes on to the modules that take all of its names.
    m.attr("Iterable") = import("collections.abc").attr("Iterable");
    m.attr("reduce") = import("functools").attr("reduce");
    m.attr("np") = import("numpy");
    m.attr("struct") = import("struct");
    m.attr("join") = import("os.path").attr("join");
    m.attr("re") = import("re");
    m.attr("Config") = import_module("config").attr("Config");
    py::module_ native = import_module("native_cmdlib");
    for (auto entry : native.attr("__dict__").cast<py::dict>()) {
        const std::string name = py::str(entry.first);
        if (!name.empty() && name[0] != '_') m.attr(entry.first) = entry.second;
    }

    m.attr("UINT_SIZE") = UINT_SIZE;
    m.attr("F32_SIZE") = F32_SIZE;
    m.attr("F16_SIZE") = F16_SIZE;
    m.attr("INT16_SIZE") = INT16_SIZE;
    m.attr("INT8_SIZE") = INT8_SIZE;
    m.attr("EXP_BITS") = EXP_BITS;
    m.attr("S8_SIZE") = S8_SIZE;  // element sizes under the names the cost statistics use
    m.attr("S16_SIZE") = S16_SIZE;

    m.def("need_broadcast", [](py::object input_shape, py::object shape) {
        return shapes::need_broadcast(shape_arg(input_shape), shape_arg(shape));
    }, py::arg("input_shape"), py::arg("shape"));
    m.def("get_broadcast_shape", [](py::object shape0, py::object shape1) {
        return to_list(broadcast_shape(shape_arg(shape0), shape_arg(shape1), "broadcasting error"));
    }, py::arg("shape0"), py::arg("shape1"));
    m.def("get_shape_num", [](py::object shape) { return count_at_least_one(shape_arg(shape)); }, py::arg("shape"));
    m.def("simplify_shape", [](py::object shape) { return to_list(shapes::simplify_shape(shape_arg(shape))); },
          py::arg("shape"));
    // axis orders and operand shapes of the PyTorch operators
    m.def("nhwc_to_nchw", [](py::object shape) { return to_list(shapes::nhwc_to_nchw(shape_arg(shape))); },
          py::arg("shape"));
    m.def("nchw_to_nhwc", [](py::object shape) { return to_list(shapes::nchw_to_nhwc(shape_arg(shape))); },
          py::arg("shape"));
    m.def("nxc_to_ncx", [](py::object shape) { return to_list(shapes::nxc_to_ncx(shape_arg(shape))); },
          py::arg("shape"));
    m.def("ncx_to_nxc", [](py::object shape) { return to_list(shapes::ncx_to_nxc(shape_arg(shape))); },
          py::arg("shape"));
    m.def("is_vector", [](py::object shape) { return shapes::is_vector(shape_arg(shape)); }, py::arg("shape"));
    m.def("is_tensor", [](py::object shape) { return shapes::is_tensor(shape_arg(shape)); }, py::arg("shape"));
    // [large shape, small shape, large value, small value]; the values are passed through as given
    m.def("get_large_small_shape_value", [](py::object in0_shape, py::object in1_shape, py::object in0_value,
                                            py::object in1_value) {
        const int large = shapes::large_operand_index(shape_arg(in0_shape), shape_arg(in1_shape));
        return large == 0 ? py::make_tuple(in0_shape, in1_shape, in0_value, in1_value)
                          : py::make_tuple(in1_shape, in0_shape, in1_value, in0_value);
    }, py::arg("in0_shape"), py::arg("in1_shape"), py::arg("in0_value"), py::arg("in1_value"));

    m.def("float32_to_float16", [m](py::object float_array) { return half::float32_to_float16(m, float_array); },
          py::arg("float_array"));
    m.def("float16_to_float32", [m](py::object input_array) { return half::float16_to_float32(m, input_array); },
          py::arg("input_array"));
    m.def("float32_to_floattype", &half::float32_to_floattype, py::arg("x"));
    m.def("scalar_float32_to_float16", [m](py::object f_v) { return half::scalar_float32_to_float16(m, f_v); },
          py::arg("f_v"));
    m.def("scalar_float16_to_float32", [m](py::object f_v) { return half::scalar_float16_to_float32(m, f_v); },
          py::arg("f_v"));

    m.def("get_scale_by_id", [](py::object quant_list, py::object id_) { return lookup_by_id(quant_list, id_, "scale"); },
          py::arg("quant_list"), py::arg("id_"));
    m.def("get_format_by_id", [](py::object quant_list, py::object id_) { return lookup_by_id(quant_list, id_, "format"); },
          py::arg("quant_list"), py::arg("id_"));

    for (const char* op : {"add", "sub", "mul", "div"}) {
        const std::string native_name = std::string("tessel_fp16_") + op;
        m.def(("float16_" + std::string(op)).c_str(), [m, native_name](py::object x, py::object y) {
            return half::native_arithmetic(m, native_name.c_str(), x, y);
        }, py::arg("x"), py::arg("y"));
    }

    m.def("align_4B", [](py::object x) { return npu::align_4B(to_int(x, "x")); }, py::arg("x"));
    m.def("align_8B", [](py::object x) { return npu::ceil_align(to_int(x, "x"), 8); }, py::arg("x"));
    m.def("ceil_align", [](py::object x, py::object y) { return npu::ceil_align(to_int(x, "x"), to_int(y, "y")); },
          py::arg("x"), py::arg("y"));

    m.def("save_histgram", &histogram::save_histgram, py::arg("value"), py::arg("weight_name"), py::arg("min_max"),
          py::arg("dir_name"));

    m.def("float32_to_quant", [](py::object value, py::object scale, py::object bits) {
        return float32_to_quant(value, scale, to_int(bits, "bits"));
    }, py::arg("value"), py::arg("scale"), py::arg("bits"));
    m.def("convert_from_float32", [m](py::object fp32_value, py::object scale, py::object data_format) -> py::object {
        const std::string format = name_of(data_format);
        if (format == "fp16") return half::float32_to_float16(m, fp32_value);
        if (format == "int8") return float32_to_quant(fp32_value, scale, 8);
        if (format == "int16") return float32_to_quant(fp32_value, scale, 16);
        fail("[BUG] convert_from_float32 data_format " + format + " not supported");
    }, py::arg("fp32_value"), py::arg("scale"), py::arg("data_format"));
    m.def("get_op_unit_channel", &get_op_unit_channel);
    m.def("float_to_uint", [](py::object float_value) { return quantize::float_to_uint(to_double(float_value, "float_value")); },
          py::arg("float_value"));
    m.def("get_format_size", [](py::object data_format) {
        return format_size(name_of(data_format));
    }, py::arg("data_format"));
}
