// The control-flow classes on the host: the fields their constructors set beyond the
// catalogue row's (a Switch's port class and branch record, a port's number, a Merge's
// expansion, a copy's port), and their members under the host's names. Host edge.
#include "bind_family_fields.hpp"
#include "bind_op_class.hpp"
#include "bind_catalogue.hpp"
#include "bind_operator.hpp"
#include "bind_extra_attrs.hpp"
#include "bind_source_families.hpp"
#include "common/port_names.hpp"
#include "ops_control.hpp"

namespace npu::firstgen {

void add_control_fields(FamilyFields& list) {
    list.add<OpsSwitch>([](OpsSwitch& op) {
        host_part_of(op).expand_factory = catalogue_class("OpsSwitch_1");  // `vx_expand_factory`: the host class of the ports the core makes
        op.need_expand_ = true;
        op.extra_attr_.set("condition_prepared", false);
        op.extra_attr_.set("condition_branch", ExtraValue{});
    });
    list.add<SwitchPort>([](SwitchPort& port) { port.take_port(); });
    list.add<MergeOp>([](MergeOp& op) { op.need_expand_ = true; });
    list.add<MergeCopy>([](MergeCopy& copy) { copy.aux_ = input_ref(copy.name_).port; });
}

void bind_control_members(py::module_& m) {
    def_host_property(m.attr("OpsExit"), "_enter_op", [](OpsExit& o) -> py::object {
        return o.enter_op_ ? py::object(host_of(*o.enter_op_)) : py::object(py::none());
    });
    py::object merge = m.attr("OpsJoin");
    def_host_property(
        merge, "_need_exe_ops_num", [](MergeOp& o) { return o.need_exe_ops_num_; },
        [](MergeOp& o, int64_t n) { o.need_exe_ops_num_ = n; });
    def_method(merge, "_input_op_no_exe", [](MergeOp& o) { return merge_inputs_not_executed(o); });
    def_method(merge, "_input_op_shape_prepared", [](MergeOp& o) { return merge_inputs_shaped(o); });
    def_host_property(m.attr("OpsJoin_1"), "_aux", [](MergeCopy& o) { return o.aux_; });
    def_host_property(m.attr("OpsLoopWait"), "_exit_loop_offset", [](OpsLoopWait& o) -> py::object {
        if (!o.exit_loop_offset_) throw py::attribute_error("'OpsLoopWait' object has no attribute '_exit_loop_offset'");
        return py::int_(*o.exit_loop_offset_);
    });
}

}  // namespace npu::firstgen
