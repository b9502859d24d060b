// Roles: "in" and "out" by the configured names, the separate-output copies
// ("separate_out"), and the ordered inputs and outputs ("const" is the shared pass's).

#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

OpList ordered_by(const OpList& selected, const std::vector<std::string>& names, const char* role) {
    return driver::first_of_each_name(selected, names, role);
}

}  // namespace

void add_separate_outputs(Compile& c) {
    const std::vector<std::string>& names = c.settings().output_names;
    const std::unordered_set<std::string> outputs(names.begin(), names.end());
    // The selection is complete before the first copy joins the list.
    OpList selected;
    for (const Op& o : c.op_list())
        if (outputs.count(op::name(o))) selected.push_back(o);
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object make_copy = name("OpsCopy"), append_op = name("GraphEdit").attr("append_op");
    for (const Op& o : selected) {
        const Op copy(make_copy(op::name_object(o), py::dict(), references));
        op::set_io_type(copy, "separate_out");
        append_op(o.host(), copy.host(), true);  // positional: see graph_edit's append_op
        ops.append(copy.host());
        op::gen_shape(copy);
    }
}

OpList input_operators(const Compile& c) {
    const OpList selected =
        c.selected([](ir::Operator& op) { return op.io_role() == ir::IoRole::In && op.ref_mode == ir::RefMode::NoRef; });
    return ordered_by(selected, driver::texts(c.sorted_input_names()), "input");
}

OpList output_operators(const Compile& c) {
    const OpList selected = c.selected([](ir::Operator& op) { return op.io_role() == ir::IoRole::SeparateOut; });
    return ordered_by(selected, c.settings().output_names, "output copy");
}

}  // namespace npu::graphdef_driver
