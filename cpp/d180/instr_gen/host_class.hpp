// Plain host classes with one base and C++ methods: the command classes are
// ordinary classes of the host (instances keep `cmd` in their own dict) whose
// methods are C++ functions.
#pragma once

#include <string>
#include <utility>

#include "common/pyhost.hpp"

namespace npu::instr {

// Class `name` of module `m` with the one base `base` (object when none) and class dict `ns`.
// `doc` may be None.
inline py::object make_subclass(py::module_& m, const char* name, py::handle base, py::dict ns, py::object doc) {
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = doc;
    py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    py::handle b = base ? base : object_type;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(b), ns);
    m.attr(name) = cls;
    return cls;
}

// Binds `f(self, ...)` as an instance method of a plain host class; replaces a method
// of the same name.
template <class Func, class... Extra>
void def_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    // pybind11 treats a function named "__init__" as the constructor of one of its own
    // classes; these classes are plain host classes, so it gets another function name.
    const bool init = std::string(name) == "__init__";
    py::cpp_function fn(std::forward<Func>(f), py::name(init ? "init" : name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

}  // namespace npu::instr
