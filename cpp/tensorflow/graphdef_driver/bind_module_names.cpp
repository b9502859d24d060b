#include "host_names.hpp"

#include "common/module_names.hpp"

namespace npu::graphdef_driver {
namespace {

PyObject* g_module = nullptr;  // lives until the process ends

// The driver's generation: it imports every module under this generation's name, and
// the package's import hook serves the module's one delivered object.
constexpr const char* GEN = "v120";

py::module_ import_module(const char* name) { return import(modules::qualified(GEN, name).c_str()); }

// Names bound at first use: (name, module, attribute).
struct LateName {
    const char* name;
    const char* module;
    const char* attribute;
};
const LateName LATE_NAMES[] = {
    {"fold_class_list", "graphdef_folds", "fold_class_list"},
    {"get_layerout_Q", "graphdef_qsearch", "get_layerout_Q"},
    {"get_weight_Q", "graphdef_qsearch", "get_weight_Q"},
    {"tune_Q", "graphdef_qsearch", "tune_Q"},
};

// Module __getattr__ for the late names. The fusion patterns are optional: without their
// module the list is empty and the driver fuses nothing. The Q search has no stand-in:
// asking for it without its module is an error naming what is missing.
py::object late_getattr(const std::string& attr) {
    for (const LateName& late : LATE_NAMES) {
        if (attr != late.name) continue;
        py::object value;
        try {
            value = import_module(late.module).attr(late.attribute);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            if (attr == "fold_class_list") {
                value = py::list();
            } else {
                fail_not_implemented("[ERROR] " + attr + " needs " + modules::qualified(GEN, late.module) +
                                     ", which this build of the compiler does not have yet");
            }
        }
        py::reinterpret_borrow<py::module_>(g_module).attr(late.name) = value;
        return value;
    }
    PyErr_SetString(PyExc_AttributeError,
                    ("module '" + modules::qualified(GEN, "graphdef_driver") + "' has no attribute '" + attr + "'").c_str());
    throw py::error_already_set();
}

}  // namespace

void bind_module_names(py::module_& m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("time") = import("time");
    m.attr("struct") = import("struct");
    m.attr("b") = import("six").attr("b");
    m.attr("humanize") = import("humanize");
    m.attr("md5") = import("hashlib").attr("md5");
    m.attr("PrettyTable") = import("prettytable").attr("PrettyTable");
    m.attr("graph_pb2") = import("tensorflow.core.framework.graph_pb2");
    // TensorFlow 2 has no graph-transform tool; the platform layer gives the same transforms.
    m.attr("TransformGraph") = import("npu_compiler.platform.graph_transforms").attr("TransformGraph");
    m.attr("VERSION") = import(modules::PACKAGE).attr("VERSION");
    m.attr("instr_gen") = import_module("instr_gen");
    py::module_ numeric = import_module("numeric_support");
    m.attr("align_4B") = numeric.attr("align_4B");
    m.attr("UINT_SIZE") = numeric.attr("UINT_SIZE");
    py::module_ layers = import_module("graphdef_layers");
    m.attr("OpsFactory") = layers.attr("OpsFactory");
    m.attr("OpsCopy") = layers.attr("OpsCopy");
    m.attr("Config") = import_module("config").attr("Config");
    m.attr("Parcel") = import_module("pack").attr("Parcel");
    m.attr("VXOpsGraph") = import_module("graphdef_builder").attr("VXOpsGraph");
    py::module_ planner = import_module("memory_planner");
    m.attr("MemoryPlanner") = planner.attr("MemoryPlanner");
    m.attr("get_addr_type") = planner.attr("get_addr_type");
    py::module_ references = import_module("reference_tracker");
    m.attr("ReferenceTracker") = references.attr("ReferenceTracker");
    m.attr("RefMode") = references.attr("RefMode");
    m.attr("DependencyTracker") = import_module("dependency_tracker").attr("DependencyTracker");
    m.attr("GraphEdit") = import_module("graph_edit").attr("GraphEdit");
    py::module_ rewrite = import_module("graphdef_rewrite");
    for (const char* n : {"fold_batch_norms", "remove_training_nodes", "split_conv2d_biasadd_relu",
                          "split_conv2d_biasadd", "split_conv2d", "split_matmul", "get_weight_max_min_size",
                          "conv2d_use_cache", "matmul_to_conv2d", "split_selu"})
        m.attr(n) = rewrite.attr(n);
    m.def("__getattr__", &late_getattr, py::arg("name"));

}

py::object name(const char* n) { return py::reinterpret_borrow<py::module_>(g_module).attr(n); }

}  // namespace npu::graphdef_driver
