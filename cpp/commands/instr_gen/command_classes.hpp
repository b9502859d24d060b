// The thirty classes of the command-word generator, created at import in a fixed
// order, and the registry through which each command generator binds its methods.
//
// A command generator lives in its own source file and registers its methods with
// one line:
//
//     static const npu::instr::ClassMethods conv2d_methods("Conv2DCmd", &bind_conv2d_methods);
//
// `bind_conv2d_methods(cls)` runs when the class is created and defines its methods
// with `def_method`, in the order the class lists them. A command class without a
// registered generator fails the import.
#pragma once

#include <vector>

#include "common/pyhost.hpp"
#include "field_table.hpp"

namespace npu::instr {

using ClassBinder = void (*)(py::object cls);

struct ClassMethods {
    ClassMethods(const char* class_name, ClassBinder binder);
};

// Creates the classes in order on `m` (the helpers `CmdAssist` and `OPCmd` included).
void create_classes(py::module_& m);

// The field table of a command class by its attribute name, or nullptr.
const FieldTable* table_by_attr(std::string_view attr);
// All field tables, in module order.
const std::vector<const FieldTable*>& all_tables();

}  // namespace npu::instr
