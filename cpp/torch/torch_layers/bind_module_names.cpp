// The names torch_layers imports, bound in its namespace in import order. Neither
// TensorFlow nor the TensorFlow operator module is among them.
#include "bind_module_names.hpp"

namespace npu::torch_ops {

// Sets Python modules and members picked from them as attributes of m, so code that looks a name
// up on m finds the same object its source holds. Lookups happen once, during this call: rebinding
// a name in its source later leaves m's attribute as it was. An exception from a lookup ends the
// call with the earlier names already set.
void bind_module_names(py::module_& m) {
    m.attr("torch") = import("torch");
    m.attr("random") = import("random");
    m.attr("np") = import("numpy");
    m.attr("itertools") = import("itertools");
    m.attr("math") = import("math");
    m.attr("u") = import("six").attr("u");
    m.attr("b") = import("six").attr("b");
    m.attr("reduce") = import("six.moves").attr("reduce");
    m.attr("PrettyTable") = import("prettytable").attr("PrettyTable");
    m.attr("instr_gen") = import("npu_compiler.v150.instr_gen");
    m.attr("Config") = import("npu_compiler.v150.config").attr("Config");
    py::module_ numeric = import("npu_compiler.v150.numeric_support");
    // One string serves as both the name read and the name set, so an entry here cannot rename.
    for (const char* name : {"UINT_SIZE", "F16_SIZE", "F32_SIZE", "need_broadcast", "get_broadcast_shape",
                             "get_shape_num", "simplify_shape", "float32_to_float16", "save_histgram", "ceil_align",
                             "nhwc_to_nchw", "nchw_to_nhwc", "nxc_to_ncx", "ncx_to_nxc", "get_large_small_shape_value",
                             "is_tensor", "is_vector"}) {
        // Without this test a missing name would surface as AttributeError; Python's own
        // from-import raises ImportError.
        if (!py::hasattr(numeric, name))
            throw py::import_error("cannot import name '" + std::string(name) + "' from 'npu_compiler.v150.numeric_support'");
        m.attr(name) = numeric.attr(name);
    }
    m.attr("RefMode") = import("npu_compiler.v150.reference_tracker").attr("RefMode");
    py::module_ planner = import("npu_compiler.v150.memory_planner");
    m.attr("get_relative_addr") = planner.attr("get_relative_addr");
    m.attr("get_addr_type") = planner.attr("get_addr_type");
    m.attr("OpsDataFormatManager") = import("npu_compiler.v150.layout_permute").attr("OpsDataFormatManager");
}

}  // namespace npu::torch_ops
