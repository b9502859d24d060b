// npu_compiler.d100.ops_join: the first generation's merged operators. Loading it binds
// the names its classes use (the standard regular expressions, numeric support's public
// names, `ops`' base classes and the type-id table), installs `ops`' services for the
// operator core it links, then creates its classes in order.
#include "bind_ops_join.hpp"
#include "firstgen/ops/bind_shared_core.hpp"
#include "host/python_host.hpp"

using namespace npu;

NPU_MODULE(ops_join, m) {
    m.attr("re") = import("re");
    py::module_ numeric = import_module("numeric_support");
    for (py::handle name : numeric.attr("__dict__").attr("keys")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = numeric.attr(name);
    }
    py::module_ ops = import_module("ops");
    m.attr("OpsBase") = ops.attr("OpsBase");
    m.attr("OpsConv2DBase") = ops.attr("OpsConv2DBase");
    m.attr("OptypeTable") = import_module("optype_table").attr("OptypeTable");
    // the operator core's rules reach the services `ops` installed for itself
    firstgen::install_op_services(shared_instance(firstgen::kOpServices));
    firstgen::bind_ops_join(m);
}
