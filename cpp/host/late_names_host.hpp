// Module-level names bound when they are first read instead of when the module loads:
// names only a report, a refusal or a rare path reads, so that a compile that never
// reads them never imports the modules behind them. The name is then set on the module,
// and later lookups find it there.
#pragma once

#include <cstddef>
#include <string>

#include "common/module_names.hpp"
#include "host/python_host.hpp"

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

namespace late_detail {

// The marker a serving function returns for a name its module does not serve.
inline PyObject* not_served() {
    static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return marker;
}

// The module's __getattr__, a host function over (serving function, module name): the
// serving function's answer, or the host's AttributeError for a name it does not serve.
inline PyObject* module_getattr(PyObject* served, PyObject* name) {
    PyObject* value = PyObject_CallOneArg(PyTuple_GET_ITEM(served, 0), name);
    if (value != not_served()) return value;
    Py_DECREF(value);
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", PyTuple_GET_ITEM(served, 1), name);
    return nullptr;
}

inline PyMethodDef MODULE_GETATTR = {"__getattr__", module_getattr, METH_O,
                                     "The module's names bound when first read."};

}  // namespace late_detail

// Gives `owner` a module __getattr__: `serve(attr)` binds and returns a name the module
// binds when first read, or a null object for a name it does not serve. A name it does not
// serve raises AttributeError ("module '<name>' has no attribute '<attr>'") from the host's
// side, without a C++ exception: binding a class or a function looks its name up on the
// module first, and each exception would unwind through the module's unwind tables and
// exception tables, pages of the file that the import and a compile otherwise never read.
template <class Serve>
void serve_module_getattr(py::module_& owner, Serve serve) {
    late_detail::not_served();
    py::cpp_function serving([serve](const std::string& attr) -> py::object {
        py::object value = serve(attr);
        return value ? value : py::reinterpret_borrow<py::object>(late_detail::not_served());
    }, py::arg("name"));
    py::object name = py::reinterpret_steal<py::object>(PyModule_GetNameObject(owner.ptr()));
    if (!name) throw py::error_already_set();
    py::tuple served = py::make_tuple(serving, name);
    PyObject* getattr = PyCFunction_NewEx(&late_detail::MODULE_GETATTR, served.ptr(), name.ptr());
    if (!getattr) throw py::error_already_set();
    // the module-level __getattr__ of the host's module protocol (PEP 562)
    owner.attr("__getattr__") = py::reinterpret_steal<py::object>(getattr);
}

// Gives `owner` a module __getattr__ that serves `names` (and nothing else).
template <size_t N>
void serve_late_names(py::module_& owner, const LateName (&names)[N]) {
    const LateName(*table)[N] = &names;
    py::handle module = owner;  // an extension module lives until the process ends
    serve_module_getattr(owner, [table, module](const std::string& attr) { return bind_late_name(module, *table, attr); });
}

}  // namespace npu
