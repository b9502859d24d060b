// The fields of a compile driver that both drivers' passes work on: its operator list and
// its service objects. They stay the driver's (the host reads them); a pass that replaces
// one publishes the new value on the driver at once. Each driver's Compile adds its own
// settings and fields on top.
#pragma once

#include <utility>

#include "bind_operator_access.hpp"
#include "bind_services.hpp"
#include "ir/compile_graph.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::driver {

class DriverFields {
public:
    explicit DriverFields(py::object driver) : driver_(std::move(driver)) {}
    DriverFields(const DriverFields&) = delete;
    DriverFields& operator=(const DriverFields&) = delete;

    const py::object& driver() const { return driver_; }

    py::list ops() const;
    OpList op_list() const;
    void set_ops(py::list ops);

    // The driver's operator list as the compile graph the shared passes run on: its order
    // is the list's operators, read again at every call (the host and the front-end passes
    // edit the list).
    ir::CompileGraph& graph();
    // Writes the graph's order back into the driver's list, in place (the host may hold it).
    void publish_order();

    Planner planner() const;
    void set_planner(py::object planner);
    Dependencies dependencies() const;
    References references() const;

protected:
    py::object driver_;

private:
    ir::CompileGraph graph_;
};

// ---- the shared passes on a driver's fields (bind_driver_fields.cpp): each runs the plain
// pass of pipeline/passes on the driver's graph, its tracker and its planner.
void remove_unused_constants(DriverFields& d, const passes::Settings& s);
void map_tensor_dependencies(DriverFields& d, const passes::Settings& s);
void remove_unread_operators(DriverFields& d, const passes::Settings& s);
void mark_constants(DriverFields& d, const passes::Settings& s);

// The settings the shared passes read, from a host Config (bind_settings.cpp): every
// driver fills them once, at its entry.
passes::Settings read_settings(py::handle config);

}  // namespace npu::driver
