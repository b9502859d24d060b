// The dependency tracker as compile drivers reach it in C++. The module registers this
// type as the base of DependencyTracker, so a driver takes the host's tracker object as
// a DependencyInterface (pybind11 shares registered types between modules) and calls it
// through the virtual table, without linking against the tracker module. The maps live
// in the tracker object's own attributes, so every call names that object (`self`).
#pragma once

#include "common/pyhost.hpp"

namespace npu::dependency {

class DependencyInterface {
public:
    virtual ~DependencyInterface() = default;
    virtual void add_op(py::object self, py::object op, py::object dep_op) = 0;
    virtual py::list get_dep_ops(py::object self, py::object op) = 0;
    virtual py::list get_inv_dep_ops(py::object self, py::object op) = 0;
    virtual void merge_op(py::object self, py::object dst_op, py::object src_op) = 0;
};

}  // namespace npu::dependency
