// The operator list: the graph builder's operators, each after its inputs; every shape
// and compile-time content settled in sweeps; then the fusion patterns.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"

namespace npu::graphdef_driver {

namespace {

// The shape fed to a placeholder: the entry's own map first, then the configured one.
py::object fed_shape(const Op& o, py::handle input_data, py::handle input_ops) {
    py::object n = op::name_object(o);
    if (!input_data.is_none()) {
        const int has = PySequence_Contains(input_data.ptr(), n.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 1) return input_data[n];
    }
    return input_ops.attr("get")(n);
}

}  // namespace

py::list build_operators(Compile& c, py::handle nodes, py::handle input_ops, py::handle input_data,
                         py::handle output_ops) {
    py::object graph = name("VXOpsGraph")(nodes, output_ops, c.references().host());
    py::list ops = graph.attr("ops");
    driver::settle_shapes(op_list(ops), [&](const Op& o) { return fed_shape(o, input_data, input_ops); }, false);
    driver::refuse_empty_outputs(op_list(ops), driver::texts(output_ops));
    c.clock().mark("shapes");
    fuse_operators(c, ops);
    c.clock().mark("folds");
    return ops;
}

}  // namespace npu::graphdef_driver
