// The operator list: the graph builder's operators, each after its inputs; every shape
// and compile-time content settled in sweeps; then the fusion patterns.
#include "host_names.hpp"
#include "passes.hpp"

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
    // A sweep asks every pending operator for its shape, in list order; an operator that
    // answers settles its content at once. An operator waits for the shapes of its inputs,
    // so every sweep must settle at least one.
    OpList pending = op_list(ops);
    while (!pending.empty()) {
        OpList still;
        for (const Op& o : pending) {
            const bool settled = op::type(o) == "Placeholder" ? op::gen_shape(o, fed_shape(o, input_data, input_ops))
                                                              : op::gen_shape(o);
            if (settled) op::prepare_content(o);
            else still.push_back(o);
        }
        if (still.size() == pending.size()) fail("[BUG] generate op shape and exe info error");
        pending.swap(still);
    }
    c.clock().mark("shapes");
    fuse_operators(c, ops);
    c.clock().mark("folds");
    return ops;
}

}  // namespace npu::graphdef_driver
