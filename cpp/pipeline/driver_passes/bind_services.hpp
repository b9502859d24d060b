// The service objects of a compile as the drivers' passes reach them: the memory
// planner and the two trackers. Each is taken as the C++ interface its module registers
// (pybind11 shares registered types between modules; nothing is linked); an object of
// another type that a host puts on a driver is called through its methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "memory/dependency_tracker/bind_dependency_interface.hpp"
#include "memory/memory_planner/planner_interface.hpp"
#include "memory/reference_tracker/bind_reference_interface.hpp"
#include "bind_operator_access.hpp"
#include "memory/memory_plan/dependency_maps.hpp"

namespace npu::driver {

// The planner as the shared passes reach it (PlannerInterface): the host's planner object,
// through the C++ face its module registers, else through its methods.
class Planner : public memory::PlannerInterface {
public:
    explicit Planner(py::object host);

    int64_t space_size(const std::string& space) const override;
    int64_t place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) override;
    void release(int64_t id, const std::string& space) override;
    int64_t place_scratch(int64_t size) override;
    void release_scratch() override;
    void place_commands(int64_t size) override;
    void reset() override;
    int64_t place_mcu_struct(int64_t size) override;
    const py::object& host() const { return host_; }

private:
    py::object host_;
    memory::PlannerInterface* typed_ = nullptr;
};

// The dependency maps as the shared passes reach them (DependencyMaps): the compile graph
// of the host's tracker when it is the dependency tracker module's, else the tracker's
// methods.
class Dependencies : public memory::DependencyMaps {
public:
    explicit Dependencies(py::object host);
    void add(ir::Operator& op, ir::Operator& input) override;
    void merge(ir::Operator& target, ir::Operator& alias) override;
    void merge_all(const std::vector<std::pair<ir::Operator*, ir::Operator*>>& merges) override;
    std::vector<ir::Operator*> producers(const ir::Operator& op) override;
    size_t reader_count(const ir::Operator& op) override;
    void drop_reader(const ir::Operator& op, const ir::Operator& reader) override;

private:
    py::object host_;
    ir::CompileGraph* graph_ = nullptr;  // the tracker's, when it has one
};

class References {
public:
    explicit References(py::object host);
    void replace(const Op& fused, const Op& matched);
    const py::object& host() const { return host_; }

private:
    py::object host_;
    reference::ReferenceInterface* typed_ = nullptr;
};

}  // namespace npu::driver
