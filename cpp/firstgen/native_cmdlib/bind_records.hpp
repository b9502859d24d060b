// The host's native records (ctypes structures declared from record_fields) and the
// ctypes types the bound functions take their pointers from.
#pragma once

#include <map>
#include <string>

#include "host/python_host.hpp"

namespace npu::native {

struct HostTypes {
    py::object element;  // Config.CTYPES_FLOAT, read when the records are declared
    bool element_is_float = false;
    std::map<std::string, py::object> records;
    // ctypes itself
    py::object cdata_base, byref_type, pointer_base, array_base, simple_base, c_int32, c_uint8, c_char;

    const py::object& record(const std::string& name) const { return records.at(name); }
};

// Filled once by declare_records; lives until the process ends.
const HostTypes& host_types();

// Declares the fifteen records on `m`, in declaration order, with `element` as the data
// element type, and checks each against its C layout.
void declare_records(py::module_& m, py::object element);

}  // namespace npu::native
