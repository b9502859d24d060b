// npu_compiler.d100.group: `Group` (bind_group.cpp), with every public name of the operator
// module and Config, as the module's users import them from here.
#include "bind_group.hpp"
#include "host/python_host.hpp"

using namespace npu;

NPU_MODULE(group, m) {
    m.doc() = "Groups of first-generation operators.";
    // every public name of the operator module, as a star import gives them
    py::module_ ops = import("npu_compiler.d100.ops");
    for (py::handle name : ops.attr("__dir__")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = ops.attr(name);
    }
    m.attr("Config") = import("npu_compiler.d100.config").attr("Config");
    firstgen::bind_group(m);
}
