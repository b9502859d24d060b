#include "bind_driver_names.hpp"

#include "common/module_names.hpp"

namespace npu::driver {
namespace {

py::module_ import_from(const char* gen, const char* name) { return import(modules::qualified(gen, name).c_str()); }

// Read only by the reports: the size printer of the memory tables and the table printer.
const LateName REPORT_NAMES[] = {
    {"humanize", "humanize", nullptr},
    {"PrettyTable", "prettytable", "PrettyTable"},
};

}  // namespace

void bind_common_names(py::module_& m, const char* gen) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("time") = import("time");
    m.attr("struct") = import("struct");
    m.attr("b") = import("six").attr("b");
    m.attr("VERSION") = import(modules::PACKAGE).attr("VERSION");
    m.attr("instr_gen") = import_from(gen, "instr_gen");
    py::module_ numeric = import_from(gen, "numeric_support");
    m.attr("align_4B") = numeric.attr("align_4B");
    m.attr("UINT_SIZE") = numeric.attr("UINT_SIZE");
    m.attr("Config") = import_from(gen, "config").attr("Config");
    m.attr("Parcel") = import_from(gen, "pack").attr("Parcel");
    py::module_ planner = import_from(gen, "memory_planner");
    m.attr("MemoryPlanner") = planner.attr("MemoryPlanner");
    m.attr("get_addr_type") = planner.attr("get_addr_type");
    py::module_ references = import_from(gen, "reference_tracker");
    m.attr("ReferenceTracker") = references.attr("ReferenceTracker");
    m.attr("RefMode") = references.attr("RefMode");
    m.attr("DependencyTracker") = import_from(gen, "dependency_tracker").attr("DependencyTracker");
    m.attr("GraphEdit") = import_from(gen, "graph_edit").attr("GraphEdit");
}

py::object bind_report_name(py::handle m, const std::string& attr) { return bind_late_name(m, REPORT_NAMES, attr); }

py::object import_late_name(const char* gen, const char* module, const char* attribute, const std::string& asked,
                            bool optional) {
    try {
        return import_from(gen, module).attr(attribute);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (optional) return py::list();
    fail_not_implemented("[ERROR] " + asked + " needs " + modules::qualified(gen, module) +
                         ", which this build of the compiler does not have yet");
}

void fail_no_module_attribute(const char* gen, const char* module, const std::string& asked) {
    PyErr_SetString(PyExc_AttributeError,
                    ("module '" + modules::qualified(gen, module) + "' has no attribute '" + asked + "'").c_str());
    throw py::error_already_set();
}

}  // namespace npu::driver
