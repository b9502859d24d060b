#include "bind_module_names.hpp"

#include <string>

#include "host/late_names_host.hpp"
#include "host/tf_host.hpp"

namespace npu::ops {
namespace {

PyObject* g_module = nullptr;  // the module lives until the process ends

// Imported when first read: distutils comes through setuptools' import shim (tens of
// milliseconds), the table printer serves only the factory's listing of operation types.
// The FLOP formulas' host names: the operators count FLOPs through the formulas'
// C++ library, so only a host that calls them by name loads their module.
#define NPU_FLOP_NAME(f) {#f, "npu_compiler.v150.flop_count", #f}
const LateName LATE_NAMES[] = {
    {"LooseVersion", "distutils.version", "LooseVersion"},
    {"PrettyTable", "prettytable", "PrettyTable"},
    // the data-type numbers of the compiler's own GraphDef classes: no family reads them
    {"types_pb2", "npu_compiler.platform.graphdef_proto", nullptr},
    // six's text helpers and reduce: no step of a compile calls them
    {"u", "six", "u"},
    {"b", "six", "b"},
    {"reduce", "six.moves", "reduce"},
    NPU_FLOP_NAME(flops_reduce), NPU_FLOP_NAME(flops_biasadd), NPU_FLOP_NAME(flops_matmul),
    NPU_FLOP_NAME(flops_matmul_biasadd), NPU_FLOP_NAME(flops_conv2d), NPU_FLOP_NAME(flops_conv2d_biasadd),
    NPU_FLOP_NAME(flops_ds_conv2d), NPU_FLOP_NAME(flops_ds_conv2d_biasadd), NPU_FLOP_NAME(flops_squared_difference),
    NPU_FLOP_NAME(flops_batch_normal), NPU_FLOP_NAME(flops_rsqrt), NPU_FLOP_NAME(flops_reciprocal),
    NPU_FLOP_NAME(flops_square), NPU_FLOP_NAME(flops_sqrt), NPU_FLOP_NAME(flops_arithmetic), NPU_FLOP_NAME(flops_pool),
    NPU_FLOP_NAME(flops_negative),
};
#undef NPU_FLOP_NAME

}  // namespace

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object module_name(const char* name) { return this_module().attr(name); }

void bind_module_names(py::module_& m) {
    g_module = m.ptr();

    m.attr("os") = import("os");
    m.attr("math") = import("math");
    m.attr("np") = import("numpy");
    m.attr("struct") = import("struct");
    // `tf`, TensorFlow's 1.x API in graph mode, is imported when first read: no step of a
    // compile over the operators reads it.
    py::handle module = m;
    serve_module_getattr(m, [module](const std::string& attr) -> py::object {
        if (attr == "tf") {
            py::object tf = import_tf_v1("the TensorFlow operators' host name tf");
            module.attr("tf") = tf;
            return tf;
        }
        return bind_late_name(module, LATE_NAMES, attr);
    });

    m.attr("instr_gen") = import("npu_compiler.v150.instr_gen");
    m.attr("Config") = import("npu_compiler.v150.config").attr("Config");
    py::module_ numeric = import("npu_compiler.v150.numeric_support");
    for (const char* name : {"UINT_SIZE", "F16_SIZE", "F32_SIZE", "need_broadcast", "get_broadcast_shape",
                             "get_shape_num", "simplify_shape", "float32_to_float16", "save_histgram", "ceil_align"})
        m.attr(name) = numeric.attr(name);
    m.attr("RefMode") = import("npu_compiler.v150.reference_tracker").attr("RefMode");
    py::module_ planner = import("npu_compiler.v150.memory_planner");
    m.attr("get_relative_addr") = planner.attr("get_relative_addr");
    m.attr("get_addr_type") = planner.attr("get_addr_type");

    import("os").attr("environ")["CUDA_VISIBLE_DEVICES"] = "-1";
}

}  // namespace npu::ops
