#include "bind_driver_names.hpp"

#include "common/module_names.hpp"

namespace npu::driver {
namespace {

py::module_ import_from(const char* gen, const char* name) { return import(modules::qualified(gen, name).c_str()); }

// What only a compile reads, not the loading of a graph (the first generation's compile
// loads its graph with the TensorFlow driver's loader, and runs none of these).
const LateName COMPILE_NAMES[] = {
    {"instr_gen", "instr_gen", nullptr},
    {"align_4B", "numeric_support", "align_4B"},
    {"UINT_SIZE", "numeric_support", "UINT_SIZE"},
    {"Parcel", "pack", "Parcel"},
    {"MemoryPlanner", "memory_planner", "MemoryPlanner"},
    {"get_addr_type", "memory_planner", "get_addr_type"},
    {"ReferenceTracker", "reference_tracker", "ReferenceTracker"},
    {"RefMode", "reference_tracker", "RefMode"},
    {"DependencyTracker", "dependency_tracker", "DependencyTracker"},
    {"GraphEdit", "graph_edit", "GraphEdit"},
};

// Read only by the reports (the size printer, the table printer), and six's text-to-bytes
// `b`, which no step of a compile calls.
const LateName REPORT_NAMES[] = {
    {"humanize", "humanize", nullptr},
    {"PrettyTable", "prettytable", "PrettyTable"},
    {"b", "six", "b"},
};

}  // namespace

void bind_common_names(py::module_& m, const char* gen) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("time") = import("time");
    m.attr("struct") = import("struct");
    m.attr("VERSION") = import(modules::PACKAGE).attr("VERSION");
    m.attr("Config") = import_from(gen, "config").attr("Config");
}

py::object bind_compile_name(py::handle m, const char* gen, const std::string& attr) {
    return bind_late_name(m, COMPILE_NAMES, attr, gen);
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

}  // namespace npu::driver
