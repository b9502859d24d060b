// The dependency tracker as compile drivers reach it in C++. The module registers this
// type as the base of DependencyTracker, so a driver takes the host's tracker object as
// a DependencyInterface (pybind11 shares registered types between modules) and calls it
// through the virtual table, without linking against the tracker module. Operators are
// named by their host objects (`self` is the tracker's own).
#pragma once

#include <cstdint>

#include "host/python_host.hpp"
#include "ir/compile_graph.hpp"

namespace npu::dependency {

class DependencyInterface {
public:
    virtual ~DependencyInterface() = default;
    virtual void add_op(py::object self, py::object op, py::object dep_op) = 0;
    virtual py::object get_dep_ops(py::object self, py::object op) = 0;
    virtual py::object get_inv_dep_ops(py::object self, py::object op) = 0;
    virtual void merge_op(py::object self, py::object dst_op, py::object src_op) = 0;
    virtual int64_t reader_count(py::object self, py::object op) = 0;
    // Takes one entry of `reader` out of `op`'s readers.
    virtual void drop_reader(py::object self, py::object op, py::object reader) = 0;
    // The compile graph whose dependency maps the tracker is a view of: the shared passes
    // work on it directly.
    virtual ir::CompileGraph& dependency_graph() = 0;
};

}  // namespace npu::dependency
