// npu_compiler.d100.graph_builder: the first generation's operator graph from the nodes of
// a frozen graph (`VXOpsGraph`), built on `VXOpsDecoration`s that wrap each operator while
// its links, port operators, use marks and order are worked out.
#include "bind_graph_builder.hpp"
#include "host/python_host.hpp"

using namespace npu;

NPU_MODULE(graph_builder, m) {
    m.doc() = "The first generation's graph builder.";
    py::module_ ops = import("npu_compiler.d100.ops");
    if (py::hasattr(ops, "OpsFactory")) m.attr("OpsFactory") = ops.attr("OpsFactory");
    firstgen::bind_graph_builder(m);
}
