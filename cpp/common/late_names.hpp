// Module-level names bound when they are first read instead of when the module loads:
// names only a report, a refusal or a rare path reads, so that a compile that never
// reads them never imports the modules behind them. The name is then set on the module,
// and later lookups find it there.
#pragma once

#include <cstddef>
#include <string>

#include "common/module_names.hpp"
#include "common/pyhost.hpp"

namespace npu {

// `attribute` of the module `module`, bound as `name`; the module itself when `attribute`
// is null.
struct LateName {
    const char* name;
    const char* module;
    const char* attribute;
};

// The value of `attr` when `names` holds it, imported now and set on `owner`; a null
// object when it does not. With a generation `gen`, each `module` is the package's
// module of that name under the generation ("npu_compiler.<gen>.<module>").
template <size_t N>
py::object bind_late_name(py::handle owner, const LateName (&names)[N], const std::string& attr,
                          const char* gen = nullptr) {
    for (const LateName& late : names) {
        if (attr != late.name) continue;
        py::object value = import(gen ? modules::qualified(gen, late.module).c_str() : late.module);
        if (late.attribute) value = value.attr(late.attribute);
        owner.attr(late.name) = value;
        return value;
    }
    return py::object();
}

// The AttributeError of a module __getattr__ for a name `module` lacks.
[[noreturn]] inline void fail_no_attribute(py::handle module, const std::string& attr) {
    throw py::attribute_error("module '" + str_of(module.attr("__name__")) + "' has no attribute '" + attr + "'");
}

// Gives `owner` a module __getattr__ that serves `names` (and nothing else). Best given
// once the module's own names are bound: binding a function looks its name up first.
template <size_t N>
void serve_late_names(py::module_& owner, const LateName (&names)[N]) {
    const LateName(*table)[N] = &names;
    py::handle module = owner;  // an extension module lives until the process ends
    owner.attr("__getattr__") = py::cpp_function([table, module](const std::string& attr) -> py::object {
        py::object value = bind_late_name(module, *table, attr);
        if (!value) fail_no_attribute(module, attr);
        return value;
    }, py::arg("name"));
}

}  // namespace npu
