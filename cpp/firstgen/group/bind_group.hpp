// The host's `Group` of npu_compiler.d100.group, and the process's group numbering, which
// the module owns and hands to the planners as a capsule. Host edge, header-only.
#pragma once

#include "group_numbers.hpp"
#include "group_rules.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

// One host group: its operators as the host list it was given (the `ops` setter stores
// any object), its admission state, its NPU offset slot and its number.
struct Group {
    py::object ops = py::list();
    GroupState state;
    py::object npu_offs = py::int_(0);
    int64_t index = 0;
};

// Appends `op` to a group's operator list: a host list, or what the host stored in its place.
inline void append_to(py::object& ops, py::handle op) {
    if (!PyList_CheckExact(ops.ptr())) {
        ops.attr("append")(op);
        return;
    }
    if (PyList_Append(ops.ptr(), op.ptr()) != 0) throw py::error_already_set();
}

// Admits `op` as the group's rules say (group_rules.hpp) and appends it to the group's list.
inline void add_to_group(Group& g, py::handle op) {
    const ir::Operator& read = ir_operator(op);
    admit_operator(g.state, read.device_, read.output_links().size());
    append_to(g.ops, op);
}

// The group behind a host object; a TypeError for anything else.
inline Group& group_of(py::handle g) { return instance_of<Group>(g); }

inline constexpr SharedInstance<GroupNumbers> kGroupNumbers{"npu_compiler.d100.group", "_group_numbers",
                                                            "npu_compiler.d100.group.GroupNumbers"};

// The process's group numbering, from any module.
inline GroupNumbers& group_numbers() {
    static GroupNumbers* numbers = &shared_instance(kGroupNumbers);
    return *numbers;
}

void bind_group(py::module_& m);

}  // namespace npu::firstgen
