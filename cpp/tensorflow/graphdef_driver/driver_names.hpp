// The names the compile driver module binds when it loads, and the few it binds at
// first use because their modules come with later parts of the compiler (the fusion
// patterns and the Q search).
#pragma once

#include <string>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

void bind_module_names(py::module_& m);

// A module-level name, looked up at call time (so a name the host replaces is used).
py::object name(const char* n);
py::object config_value(const char* n);
void set_config_value(const char* n, py::handle value);

// A method of the driver object, looked up on the object (so a subclass's override wins).
template <class... Args>
py::object call(py::handle self, const char* method, Args&&... args) {
    return self.attr(method)(std::forward<Args>(args)...);
}

// Ends the process the way the host does: prints `line`, raises SystemExit(1).
[[noreturn]] void exit_with(const std::string& line);

// Operator lists: membership and removal by identity, never by equality.
bool contains(py::handle list, py::handle op);
void remove_first(py::list list, py::handle op);
std::vector<py::object> items(py::handle iterable);

bool is_no_ref(py::handle op);
bool mode_is(py::handle op, const char* member);
bool truthy(py::handle value);
std::string text(py::handle value);

}  // namespace npu::graphdef_driver
