// npu_compiler.v120.graphdef_driver: the TensorFlow compile driver, CompileDriver.
#include "common/pyhost.hpp"
#include "driver_names.hpp"
#include "methods.hpp"

using namespace npu;
using namespace npu::graphdef_driver;

namespace npu::graphdef_driver {

void make_services(py::handle self) {
    py::setattr(self, "_dependency_tracker", name("DependencyTracker")());
    py::setattr(self, "_reference_tracker", name("ReferenceTracker")());
    py::setattr(self, "_memory_planner", name("MemoryPlanner")("NORMAL"));
}

}  // namespace npu::graphdef_driver

NPU_MODULE(graphdef_driver, m) {
    m.doc() = "TensorFlow compile driver: a frozen graph to chained NPU command words and a Parcel.";
    bind_module_names(m);
    py::object cls = make_class(m, "CompileDriver", py::dict(),
                                "Compiles one frozen TensorFlow graph: process_ops, then pack_into_parcel.");
    def_method(cls, "__init__", [](py::object self) {
        py::setattr(self, "graph_def", name("graph_pb2").attr("GraphDef")());
        py::setattr(self, "_pb_md5", py::str(""));
        py::setattr(self, "_ops", py::list());
        make_services(self);
    });
    bind_checks(cls);
    bind_pipeline(cls);
    bind_roles(cls);
    bind_dependencies(cls);
    bind_reports(cls);
    bind_commands(cls);
    bind_memory_plan(cls);
    bind_loading(cls);
    bind_parcel(cls);
    def_method(cls, "close", [](py::object) {});
}
