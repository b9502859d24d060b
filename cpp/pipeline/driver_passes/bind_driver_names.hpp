// What both driver modules bind from other modules: the names they import alike when they
// load, and the module __getattr__ pieces for the names bound at first use.
#pragma once

#include <string>

#include "host/late_names_host.hpp"
#include "host/python_host.hpp"

namespace npu::driver {

// Binds on `m`: the host's os, sys, time, struct, six.b, the package VERSION and Config.
void bind_common_names(py::module_& m, const char* gen);

// What both drivers bind from the modules of generation `gen` when a compile first reads
// it: instr_gen, align_4B and UINT_SIZE, Parcel, MemoryPlanner and get_addr_type,
// ReferenceTracker and RefMode, DependencyTracker and GraphEdit; a null object for any
// other name.
py::object bind_compile_name(py::handle m, const char* gen, const std::string& attr);

// The report printers `humanize` and `PrettyTable`, bound on `m` when `attr` names one of
// them and first read (a compile that prints no report never imports them); a null object
// for any other name.
py::object bind_report_name(py::handle m, const std::string& attr);

// `attribute` of the generation's `module`, imported when `asked` is first looked up.
// Without the module, an `optional` name is an empty list; any other is an error naming
// what is missing.
py::object import_late_name(const char* gen, const char* module, const char* attribute, const std::string& asked,
                            bool optional);

}  // namespace npu::driver
