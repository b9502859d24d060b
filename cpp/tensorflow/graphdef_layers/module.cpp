// npu_compiler.v150.graphdef_layers: the TensorFlow operator classes and their factory.
#include "class_tables.hpp"
#include "copy_operator.hpp"
#include "common/pyhost.hpp"
#include "factory.hpp"
#include "module_names.hpp"
#include "operator_base.hpp"

using namespace npu;
using namespace npu::graphdef;

NPU_MODULE(graphdef_layers, m) {
    m.doc() = "TensorFlow operator classes: the operator base, the operator families and OpsFactory.";

    bind_module_names(m);

    // Classes in creation order: every base exists before its subclasses, and the
    // factory table, created last, refers to classes that exist.
    bind_compress_info(m);
    bind_operator_base(m);
    for (const ClassDescription& desc : graph_source_classes()) create_class(m, desc);
    for (const ClassDescription& desc : family_classes()) create_class(m, desc);
    complete_copy_operator(m);
    bind_factory(m);
}
