// Roles on the driver: the separate-output copies ("separate_out", host operators made
// here), and the ordered inputs and outputs of the plain roles (roles.hpp); "const" is the
// shared pass's.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/passes/passes.hpp"
#include "roles.hpp"

namespace npu::graphdef_driver {

void add_separate_outputs(Compile& c) {
    const OpList selected = driver::linked_ops(
        passes::named_operators(driver::ir_operators(c.op_list()), c.settings().output_names));
    driver::require_exact_outputs(selected, c.graph_def().attr("node"));
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object make_copy = name("OpsCopy"), append_op = name("GraphEdit").attr("append_op");
    // one copy for each time the output is named: each fills its own place in the output area
    const passes::NameCounts times_named(c.settings().output_names);
    for (const Op& o : selected) {
        for (int k = times_named(op::name(o)); k > 0; --k) {
            const Op copy(make_copy(op::name_object(o), py::dict(), references));
            op::set_io_type(copy, "separate_out");
            append_op(o.host(), copy.host(), true);  // positional: see graph_edit's append_op
            ops.append(copy.host());
            op::gen_shape(copy);
        }
    }
}

OpList input_operators(const Compile& c) {
    const OpList selected = c.selected([](ir::Operator& op) { return passes::is_model_input(op); });
    return driver::linked_ops(ordered_inputs(driver::ir_operators(selected), driver::texts(c.sorted_input_names())));
}

OpList output_operators(const Compile& c) {
    const OpList selected = c.selected([](ir::Operator& op) { return passes::is_separate_output(op); });
    return driver::linked_ops(ordered_outputs(driver::ir_operators(selected), c.settings().output_names));
}

}  // namespace npu::graphdef_driver
