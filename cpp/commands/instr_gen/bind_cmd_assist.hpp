// CmdAssist: the field packer over the host's field tables, the command-kind
// look-ups, ceil_div and prune.
#pragma once

#include "host/python_host.hpp"
#include "field_table.hpp"

namespace npu::instr {

// The host form of a field table: {name: [word, [end, begin]]}, in table order.
py::dict table_dict(const FieldTable& table);

// CmdAssist.set_cmd_domain over a host table and a host word list.
void set_cmd_domain(py::handle cmd_list, py::handle domain_name, py::handle value, py::handle cmd);

// Creates `CmdAssist` on `m`.
py::object create_cmd_assist(py::module_& m);

}  // namespace npu::instr
