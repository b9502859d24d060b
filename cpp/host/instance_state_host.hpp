// Classes whose state is host objects (dicts and lists of operators) keep that
// state in the instance's own attribute dict, where the host's garbage collector
// sees it: trackers are referenced by the very operators they hold.
#pragma once

#include "host/python_host.hpp"

namespace npu {

// Makes `cls.__init__` run `after(self)` once the bound constructor has built the
// instance, so `after` can set the instance's initial attributes.
inline void init_attributes(py::handle cls, void (*after)(py::object self)) {
    py::object constructor = cls.attr("__init__");
    py::cpp_function init([constructor, after](py::object self, py::args args, py::kwargs kwargs) {
        constructor(self, *args, **kwargs);
        after(self);
    }, py::name("__init__"), py::is_method(cls));
    py::setattr(cls, "__init__", init);
}

}  // namespace npu
