// npu_compiler.v150.graphdef_layers: the TensorFlow operator classes and their factory.
#include "bind_operator_base.hpp"
#include "host/op_class_host.hpp"
#include "host/python_host.hpp"
#include "bind_family_support.hpp"
#include "lowering/bind_context.hpp"
#include "bind_module_names.hpp"

using namespace npu;
using namespace npu::ops;

NPU_MODULE(graphdef_layers, m) {
    m.doc() = "TensorFlow operator classes: the operator base, the operator families and OpsFactory.";

    bind_module_names(m);
    // A hook a host calls outside a compile reads the settings as they stand, at its entry.
    lower::install_context_reader([] { return lower::read_compile_context(module_name("Config")); });

    // Classes in creation order: every base exists before its subclasses, and the
    // factory table, created last, refers to classes that exist.
    bind_bulk_values(m);
    bind_compress_info(m);
    bind_operator_base(m);
    bind_graph_sources(m);
    bind_mcu_binary(m);
    bind_pow(m);
    bind_matmul(m);
    bind_arithmetic(m);
    bind_activation(m);
    bind_join(m);
    bind_slice(m);
    bind_reduce(m);
    bind_shape_ops(m);
    bind_conv(m);
    bind_pool(m);
    bind_unary(m);
    bind_split(m);
    bind_copy(m);
    bind_layout(m);
    bind_normalization(m);
    bind_factory(m);
}
