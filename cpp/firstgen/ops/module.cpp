// npu_compiler.d100.ops: the first generation's operator module. Loading it binds the
// names the operators use (standard modules, the native command library's
// binding, numeric support, the type-id table, firmware placement, the address manager),
// hides every CUDA device from TensorFlow, then creates the operator classes in order.
#include "bind_catalogue.hpp"
#include "bind_factory.hpp"
#include "bind_fitting_tables.hpp"
#include "bind_ops_base.hpp"
#include "bind_source_families.hpp"
#include "host/late_names_host.hpp"
#include "host/public_names_host.hpp"
#include "host/python_host.hpp"
#include "host/tf_host.hpp"

using namespace npu;

namespace {

// Imported when first read: distutils comes through setuptools' import shim (tens of
// milliseconds), the table printer serves only the factory's listing of operation types.
const LateName LATE_NAMES[] = {
    {"LooseVersion", "distutils.version", "LooseVersion"},
    {"PrettyTable", "prettytable", "PrettyTable"},
    // the data-type numbers of the compiler's own GraphDef classes: no operator reads them
    {"types_pb2", "npu_compiler.platform.graphdef_proto", nullptr},
};

void bind_as(py::module_& m, const char* name, py::object value) { m.attr(name) = std::move(value); }

}  // namespace

NPU_MODULE(ops, m) {
    for (const char* name : {"os", "ctypes", "math"}) bind_as(m, name, import(name));
    bind_as(m, "np", import("numpy"));
    for (const char* name : {"struct", "copy", "re"}) bind_as(m, name, import(name));
    // `tf` and `types_pb2` are bound when first read
    bind_as(m, "u", import("six").attr("u"));
    bind_as(m, "b", import("six").attr("b"));
    bind_as(m, "reduce", import("six.moves").attr("reduce"));
    bind_as(m, "Config", import("npu_compiler.d100.config").attr("Config"));
    bind_public_names(m, import("npu_compiler.d100.native_cmdlib"));
    bind_public_names(m, import("npu_compiler.d100.numeric_support"));
    bind_as(m, "OptypeTable", import("npu_compiler.d100.optype_table").attr("OptypeTable"));
    bind_as(m, "FirmwareLoader", import("npu_compiler.d100.firmware_loader").attr("FirmwareLoader"));
    py::module_ planner = import("npu_compiler.d100.memory_planner");
    bind_as(m, "MemoryPlanner", planner.attr("MemoryPlanner"));
    bind_as(m, "AddrPara", planner.attr("AddrPara"));
    import("os").attr("environ")["CUDA_VISIBLE_DEVICES"] = "-1";

    // the IR's operator class, which OpsBase derives from
    import_module("reference_tracker");
    firstgen::bind_ops_base(m);
    firstgen::bind_catalogue(m);
    firstgen::bind_source_families(m);
    firstgen::bind_fitting_tables(m);
    firstgen::bind_factory(m);
    py::handle module = m;
    serve_module_getattr(m, [module](const std::string& attr) -> py::object {
        if (attr == "tf") {
            py::object tf = import_tf_v1("the first generation's operators' host name tf");
            module.attr("tf") = tf;
            return tf;
        }
        return bind_late_name(module, LATE_NAMES, attr);
    });
}
