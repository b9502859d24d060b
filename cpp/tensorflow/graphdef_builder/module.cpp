// npu_compiler.v120.graphdef_builder: frozen-graph nodes to the ordered operator list.
#include "host/python_host.hpp"
#include "bind_decoration.hpp"
#include "bind_ops_graph.hpp"

using namespace npu;
using namespace npu::graphdef_builder;

NPU_MODULE(graphdef_builder, m) {
    m.doc() = "Builds the connected, pruned and ordered operator list of a frozen TensorFlow graph.";
    py::module_ layers = import("npu_compiler.v150.graphdef_layers");
    // The graph build fetches OpsFactory from this module rather than from the layers module, so
    // the name must be set here before a graph can be built.
    m.attr("OpsFactory") = layers.attr("OpsFactory");
    m.attr("OpsSubSplit") = layers.attr("OpsSubSplit");
    bind_decoration(m);
    bind_ops_graph(m);
}
