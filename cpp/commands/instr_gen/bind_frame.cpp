/*
 * Fills the generator module with names taken from other Python modules and with array sizes
 * checked on the way in. bind_imports has to run before bind_constants, which reads Config back
 * from the module attribute set there. The results are ordinary module attributes, and the MAC
 * commands look up ROW_UNIT and the column units among them at each call.
 */
#include "bind_frame.hpp"

namespace npu::instr::frame {

void bind_imports(py::module_& m) {
    m.attr("struct") = import("struct");
    m.attr("copy") = import("copy");
    m.attr("math") = import("math");
    m.attr("np") = import("numpy");

    py::module_ numeric = import("npu_compiler.d180.numeric_support");
    for (const char* name : {"get_shape_num", "float32_to_float16", "F16_SIZE", "INT16_SIZE", "INT8_SIZE", "F32_SIZE",
                             "float16_add", "float16_sub", "float16_mul", "float16_div", "UINT_SIZE",
                             "convert_from_float32", "get_op_unit_channel", "float_to_uint"})
        m.attr(name) = numeric.attr(name);
    // These two are bound under names that differ from those in numeric_support, so they can't
    // join the loop above, which uses one name for both sides.
    m.attr("scalar_32_to_16") = numeric.attr("scalar_float32_to_float16");
    m.attr("scalar_16_to_32") = numeric.attr("scalar_float16_to_float32");

    py::module_ planner = import("npu_compiler.d180.memory_planner");
    for (const char* name : {"BASE_FE_ADDR", "BASE_CMD_ADDR", "BASE_IDLE_ADDR"}) m.attr(name) = planner.attr(name);

    m.attr("Config") = import("npu_compiler.d180.config").attr("Config");
}

void bind_constants(py::module_& m) {
    py::object config = m.attr("Config");
    const std::pair<const char*, const char*> geometry[] = {
        {"UNIT", "MAC_UNIT"},
        {"ROW_UNIT", "MAC_ROW_UNIT"},
        {"COL_UNIT_16BIT", "MAC_COL_UNIT_16BIT"},
        {"COL_UNIT_8BIT", "MAC_COL_UNIT_8BIT"},
        {"TRANS_ROW_UNIT_16BIT", "TRANS_ROW_UNIT_16BIT"},
        {"TRANS_ROW_UNIT_8BIT", "TRANS_ROW_UNIT_8BIT"},
        {"TRANS_COL_UNIT", "TRANS_COL_UNIT"},
    };
    for (const auto& [constant, key] : geometry) {
        py::object value = config.attr(key);  // a missing key fails the import with its AttributeError
        const std::string what = std::string("Config.") + key;
        // A zero or negative size stops the import here, before tiling could use it. The check
        // works on a converted integer, but the module receives the configuration's own object.
        if (to_int(value, what.c_str()) <= 0) fail("[ERROR] " + what + " must be a positive integer, not " + repr_of(value));
        m.attr(constant) = value;
    }
    m.attr("MAC_NUM") = 8;
}

}  // namespace npu::instr::frame
