// The service objects of a compile as the drivers' passes reach them: the memory
// planner and the two trackers. Each is taken as the C++ interface its module registers
// (pybind11 shares registered types between modules; nothing is linked); an object of
// another type that a host puts on a driver is called through its methods.
#pragma once

#include <cstdint>

#include "common/pyhost.hpp"
#include "memory/dependency_tracker/dependency_interface.hpp"
#include "memory/memory_planner/planner_interface.hpp"
#include "memory/reference_tracker/reference_interface.hpp"
#include "bind_operator_access.hpp"

namespace npu::driver {

class Planner {
public:
    explicit Planner(py::object host);

    int64_t space_size(const char* space) const;
    int64_t place(int64_t id, const char* space, int64_t size, int64_t dep_cnt, bool resident);
    void release(int64_t id, const char* space);
    int64_t place_scratch(int64_t size);
    void release_scratch();
    void place_commands(int64_t size);
    int64_t place_mcu_struct(int64_t size);
    void reset();
    const py::object& host() const { return host_; }

private:
    py::object host_;
    memory::PlannerInterface* typed_ = nullptr;
};

class Dependencies {
public:
    explicit Dependencies(py::object host);
    void add(const Op& op, const Op& input_op);
    void merge(const Op& target, const Op& alias);
    OpList producers(const Op& op);
    int64_t reader_count(const Op& op);
    // Takes one entry of `reader` out of `op`'s reader list.
    void drop_reader(const Op& op, const Op& reader);

private:
    py::object host_;
    dependency::DependencyInterface* typed_ = nullptr;
};

class References {
public:
    explicit References(py::object host);
    Op target(const Op& op);       // the owner at the end of the chain
    Op addr_target(const Op& op);  // the operator whose buffer holds the alias
    void replace(const Op& fused, const Op& matched);
    const py::object& host() const { return host_; }

private:
    py::object host_;
    reference::ReferenceInterface* typed_ = nullptr;
};

}  // namespace npu::driver
