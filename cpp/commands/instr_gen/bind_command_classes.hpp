// The classes of the command-word generator, created at import in a fixed order: the
// helpers `CmdAssist`, `BaseCmd` and `OPCmd`, and one class per registered command kind
// (command_descriptor.hpp), with its word count, field table, constructor, field setter
// and the methods its generator binds.
#pragma once

#include <vector>

#include "command_descriptor.hpp"
#include "host/python_host.hpp"
#include "field_table.hpp"

namespace npu::instr {

// Creates the classes in order on `m`.
void create_classes(py::module_& m);

// The field table of a command class by its attribute name, or nullptr.
const FieldTable* table_by_attr(std::string_view attr);
// All field tables, in module order.
const std::vector<const FieldTable*>& all_tables();

}  // namespace npu::instr
