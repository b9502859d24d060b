// npu_compiler.d180.scale_calib: symmetric int8/int16 scales of a model's weights and layer
// outputs, for the newest generation's compile. Weight scales from the constants,
// layer-output scales from calibration runs of the float model over a feature file (plain,
// or widened by the partial sums the MAC array forms block by block), then one scale shared
// by associated operators. The scale rule, the block simulation and the associations run in
// the plain C++ core; TensorFlow runs the graph and pandas reads the feature file.
#include "bind_scale_calib.hpp"
#include "host/tf_host.hpp"

using namespace npu;

namespace {
PyObject* g_module = nullptr;  // lives until the process ends
}

namespace npu::scale_calib {
py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }
}  // namespace npu::scale_calib

NPU_MODULE(scale_calib, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("math") = import("math");
    m.attr("time") = import("time");
    m.attr("np") = import("numpy");
    m.attr("tf") = import_tf_v1("calibration");
    m.attr("get_shape_num") = import_module("numeric_support").attr("get_shape_num");
    py::object config = import_module("config").attr("Config");
    m.attr("Config") = config;
    m.attr("b") = import("six").attr("b");
    // The MAC-array geometry, copied once: a later change of Config does not reach it.
    m.attr("ROW_UNIT") = config.attr("MAC_ROW_UNIT");
    m.attr("COL_UNIT_16BIT") = config.attr("MAC_COL_UNIT_16BIT");
    m.attr("COL_UNIT_8BIT") = config.attr("MAC_COL_UNIT_8BIT");
    m.attr("MAC_NUM") = scale_calib::MAC_NUM;
    // Seconds between two progress lines of a long calibration pass.
    m.attr("PROGRESS_SECONDS") = 5.0;
    scale_calib::bind_weights(m);
    scale_calib::bind_block(m);
    scale_calib::bind_calibration(m);
    scale_calib::bind_tuning(m);
}
