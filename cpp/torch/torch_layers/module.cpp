// npu_compiler.v150.torch_layers: the PyTorch operator classes, the functions over
// TorchScript nodes and the two operator factories.
#include "bind_factories.hpp"
#include "bind_module_names.hpp"
#include "bind_node_functions.hpp"
#include "bind_operation.hpp"
#include "bind_ops.hpp"
#include "host/op_class_host.hpp"
#include "host/python_host.hpp"
#include "lowering/bind_context.hpp"

using namespace npu;
using namespace npu::torch_ops;

NPU_MODULE(torch_layers, m) {
    // The module has no documentation text of its own.
    bind_module_names(m);
    // A hook a host calls outside a compile reads the settings as they stand, at its entry.
    PyObject* module = m.ptr();  // lives until the process ends
    lower::install_context_reader([module] { return lower::read_compile_context(py::handle(module).attr("Config")); });
    bind_get_op_by_name(m);

    // Classes in creation order: every base exists before its subclasses.
    bind_compress_info(m);
    bind_operation(m);
    bind_graph_sources(m);
    bind_convolutions(m);
    bind_activations(m);
    bind_pooling(m);
    bind_flatten(m);
    bind_matmul(m);
    bind_linear(m);
    bind_permute(m);
    bind_copies(m);
    bind_batch_norm(m);
    bind_views(m);
    bind_split_concat(m);
    bind_arithmetic(m);
    bind_reductions(m);
    bind_pow(m);
    bind_unary(m);
    bind_slices(m);
    bind_gru(m);

    // The functions over nodes, then the factories whose tables hold them and the classes.
    bind_node_functions(m);
    bind_factories(m);
}
