#include "bind_module_names.hpp"

#include "common/module_names.hpp"
#include "pipeline/driver_passes/bind_driver_names.hpp"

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

// The operator family and its graph, which a compile reads and the loading of a graph
// does not (the first generation's compile gives the loader its own operation factory).
const npu::LateName OPERATOR_NAMES[] = {
    {"OpsFactory", "graphdef_layers", "OpsFactory"},
    {"OpsCopy", "graphdef_layers", "OpsCopy"},
    {"VXOpsGraph", "graphdef_builder", "VXOpsGraph"},
};

// Module __getattr__ for the late names, the report printers and what only a compile
// reads. The fusion patterns are optional: without their module the list is empty and
// the driver fuses nothing. The Q search has no stand-in: asking for it without its
// module is an error naming what is missing. A null object for a name the module does
// not serve (its __getattr__ raises the AttributeError).
py::object late_getattr(const std::string& attr) {
    // The host's MD5, bound when first read: the loader digests the model file itself
    // (common/md5.hpp), and hashlib maps OpenSSL's libcrypto, 3.4 MiB resident.
    if (attr == "md5") {
        py::object md5 = import("hashlib").attr("md5");
        py::reinterpret_borrow<py::module_>(g_module).attr("md5") = md5;
        return md5;
    }
    // The message classes of protobuf's runtime, bound when first read: the compile reads
    // and holds the graph as its own records, a host or a tool may still ask for them.
    if (attr == "graph_pb2") {
        py::object classes = import("npu_compiler.platform.graphdef_proto");
        py::reinterpret_borrow<py::module_>(g_module).attr("graph_pb2") = classes;
        return classes;
    }
    if (py::object printer = driver::bind_report_name(g_module, attr)) return printer;
    if (py::object used = driver::bind_compile_name(g_module, GEN, attr)) return used;
    if (py::object used = npu::bind_late_name(g_module, OPERATOR_NAMES, attr, GEN)) return used;
    for (const LateName& late : LATE_NAMES) {
        if (attr != late.name) continue;
        py::object value = driver::import_late_name(GEN, late.module, late.attribute, attr, attr == "fold_class_list");
        py::reinterpret_borrow<py::module_>(g_module).attr(late.name) = value;
        return value;
    }
    return py::object();
}

}  // namespace

void bind_module_names(py::module_& m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    driver::bind_common_names(m, GEN);
    // TensorFlow 2 has no graph-transform tool; the platform layer gives the same transforms.
    py::module_ transforms = import("npu_compiler.platform.graph_transforms");
    m.attr("TransformGraph") = transforms.attr("TransformGraph");
    for (const char* n : {"write_back_contents", "content_handles", "drop_contents"}) m.attr(n) = transforms.attr(n);
    py::module_ rewrite = import_module("graphdef_rewrite");
    for (const char* n : {"fold_batch_norms", "remove_training_nodes", "split_conv2d_biasadd_relu",
                          "split_conv2d_biasadd", "split_conv2d", "split_matmul", "get_weight_max_min_size",
                          "conv2d_use_cache", "matmul_to_conv2d", "split_selu", "RewriteGraph", "load_transforms"})
        m.attr(n) = rewrite.attr(n);
    serve_module_getattr(m, late_getattr);

}

py::object name(const char* n) { return py::reinterpret_borrow<py::module_>(g_module).attr(n); }

}  // namespace npu::graphdef_driver
