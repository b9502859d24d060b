// The fields of a compile driver that both drivers' passes work on: its operator list and
// its service objects. They stay the driver's (the host reads them); a pass that replaces
// one publishes the new value on the driver at once. Each driver's Compile adds its own
// settings and fields on top.
#pragma once

#include <utility>

#include "bind_operator_access.hpp"
#include "bind_services.hpp"

namespace npu::driver {

class DriverFields {
public:
    explicit DriverFields(py::object driver) : driver_(std::move(driver)) {}

    const py::object& driver() const { return driver_; }

    py::list ops() const;
    OpList op_list() const;
    void set_ops(py::list ops);
    // Removes the operators of `gone` from the driver's list, in place (the host may hold it).
    void remove_ops(const OpSet& gone);

    Planner planner() const;
    void set_planner(py::object planner);
    Dependencies dependencies() const;
    References references() const;

protected:
    py::object driver_;
};

// ---- pruning and the dependency maps on a driver's fields (bind_driver_fields.cpp)
// Drops the constants no consumer needs (unused_constants).
void remove_unused_constants(DriverFields& d);
// Fills the driver's dependency tracker from its operator list (build_dependencies).
void map_tensor_dependencies(DriverFields& d);
// Drops the operators nobody reads (operators_without_readers).
void remove_unread_operators(DriverFields& d);

}  // namespace npu::driver
