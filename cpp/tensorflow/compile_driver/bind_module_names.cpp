#include "bind_module_names.hpp"

#include "common/module_names.hpp"
#include "pipeline/driver_passes/bind_driver_names.hpp"

namespace npu::compile_driver {
namespace {

PyObject* g_module = nullptr;  // lives until the process ends

// The driver imports every collaborator under its own generation's name; the package's
// import hook serves the one delivered module (and the operator family for "ops").
constexpr const char* GEN = "d180";

py::module_ import_module(const char* name) { return import(modules::qualified(GEN, name).c_str()); }

const char* const CONVERTERS[] = {"OpsFp32ToInt16", "OpsInt16ToFp32", "OpsFp16ToInt16", "OpsFp32ToInt8",
                                  "OpsFp16ToInt8",  "OpsInt8ToFp32",  "OpsInt16ToFp16", "OpsInt8ToFp16"};
const char* const SCALE_NAMES[] = {"get_layerout_scale", "get_weight_scale", "tune_scale"};

void publish(const std::string& attr, const py::object& value) {
    py::reinterpret_borrow<py::module_>(g_module).attr(attr.c_str()) = value;
}

// Module __getattr__ for the names bound at first use, the report printers and the names
// both drivers bind when a compile first reads them. The fusion patterns are optional
// (without their module nothing is fused); the scale calibration has no stand-in: asking
// for it without its module is an error naming what is missing. A converter class the
// operator module lacks comes from the platform's stand-in layer. A null object for a
// name the module does not serve (its __getattr__ raises the AttributeError).
py::object late_getattr(const std::string& attr) {
    if (py::object printer = driver::bind_report_name(g_module, attr)) return printer;
    if (py::object used = driver::bind_compile_name(g_module, GEN, attr)) return used;
    if (attr == "fold_class_list") {
        py::object value = driver::import_late_name(GEN, "op_folds", "fold_class_list", attr, true);
        publish(attr, value);
        return value;
    }
    for (const char* n : SCALE_NAMES) {
        if (attr != n) continue;
        py::object value = driver::import_late_name(GEN, "scale_calib", n, attr, false);
        publish(attr, value);
        return value;
    }
    for (const char* n : CONVERTERS) {
        if (attr != n) continue;
        py::object ops = import_module("ops");
        py::object value = py::hasattr(ops, n) ? ops.attr(n) : import("npu_compiler.platform.type_converters").attr(n);
        publish(attr, value);
        return value;
    }
    return py::object();
}

}  // namespace

void bind_module_names(py::module_& m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    driver::bind_common_names(m, GEN);
    m.attr("ctypes") = import("ctypes");
    m.attr("copy") = import("copy");
    py::module_ numeric = import_module("numeric_support");
    for (const char* n : {"F16_SIZE", "INT8_SIZE", "INT16_SIZE"}) m.attr(n) = numeric.attr(n);
    py::module_ ops = import_module("ops");
    m.attr("OpsFactory") = ops.attr("OpsFactory");
    m.attr("OpsCopy") = ops.attr("OpsCopy");
    m.attr("OpsFp16ToFp32") = ops.attr("OpsFp16ToFp32");
    import_module("native_cmdlib");  // loaded with the driver, as its callers expect
    m.attr("VXOpsGraph") = import_module("graph_builder").attr("VXOpsGraph");
    m.attr("FirmwareRegistry") = import_module("firmware_registry").attr("FirmwareRegistry");
    m.attr("Timeline") = import_module("timeline").attr("Timeline");
    serve_module_getattr(m, late_getattr);
}

py::object name(const char* n) { return py::reinterpret_borrow<py::module_>(g_module).attr(n); }

}  // namespace npu::compile_driver
