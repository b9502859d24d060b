// The aliasing bases' hooks and their host members: the value properties that read
// through the aliased operator, the extra attributes and functions that fall through to
// it, and the MCU command of an aliasing operator the MCU computes.
#include "bind_native_writes.hpp"
#include "bind_op_class.hpp"
#include "bind_source_families.hpp"
#include "bind_operator.hpp"
#include "op_protocol.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

void take_over_output_region(Operator& op) {
    Operator* target = op.ref_op();
    if (!target) fail("[BUG] " + op.name_ + " aliases no operator");
    const AddrPara a = target->addr_para_;
    op.addr_para_.record(a.cpu_offs, -1, -1, a.cpu_size, 0, 0);
    op.addr_para_.set_cpu_type(a.cpu_type);
}

bool OpsRefSkipBase::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    Operator& input = *inputs_of(*this).at(0);
    alias_once(*this, input);
    use_ref_ = true;
    shape_ = shown_shape(input);
    size_ = 0;
    return true;
}

void OpsRefSkipBase::prepare_content() {
    if (input_not_executed(*this)) return;
    if (ref_op()) is_content_prepared_ = shown_prepared(*ref_op());
}

void OpsRefSkipBase::calc_prepared_addr() { calc_common_addr(py::bool_(false)); }

namespace {

// The operator whose data a pass-through presents: along a chain of pass-throughs, the
// first that is none; null when the chain ends in no operator.
Operator* passed_through(OpsRefSkipBase& op) {
    Operator* at = op.ref_op();
    while (auto* skip = dynamic_cast<OpsRefSkipBase*>(at)) at = skip->ref_op();
    return at;
}

bool marks_output(const Operator& op) {
    return op.io_type_.role() == ir::IoRole::Out || op.io_type_.text() == "fake_out";
}

}  // namespace

// A pass-through takes over its producer's region and address type, so a model output
// that is one (every output of a graph frozen by TensorFlow 2 is an Identity) would leave
// the output area empty and the model's result in the common area, where a device runtime
// does not read it. The producer that computes its own data is marked as the output, so it
// writes into the output area (and never becomes a view); an input, a known value or
// another alias keeps its place.
void OpsRefSkipBase::confirm_cpu_addr_type() {
    Operator* producer = marks_output(*this) ? passed_through(*this) : nullptr;
    if (producer && !producer->ref_op() && producer->io_type_.role() == ir::IoRole::None && !shown_prepared(*producer)) {
        producer->io_type_ = io_type_;
        producer->confirm_cpu_addr_type();
    }
    OpsRefBase::confirm_cpu_addr_type();
}

void OpsRefSkipBase::calc_common_addr(bool) { take_over_output_region(*this); }

namespace {

// The MCU command of an aliasing operator: the base command, then the aliased operator's
// CPU and common regions (none without one) beside its own NPU region.
void alias_mcu_addr(Operator& op, bool need_append) {
    calc_mcu_addr(op, need_append);
    AddrPara& own = op.addr_para_;
    const int64_t npu_offs = own.npu_offs, npu_size = own.npu_size;
    if (Operator* target = op.ref_op()) {
        const AddrPara a = target->addr_para_;
        own.record(a.cpu_offs, a.common_offs, npu_offs, a.cpu_size, a.common_size, npu_size);
    } else {
        own.record(-1, -1, npu_offs, 0, 0, npu_size);
    }
}

}  // namespace

void bind_alias_members(py::module_& m) {
    py::object cls = m.attr("OpsRefBase");
    def_host_property(cls, "content_prepared", [](Operator& o) { return shown_prepared(o); });
    def_host_property(cls, "value", [](Operator& o) { return field_view(shown_value(o)); });
    def_host_property(cls, "shape", [](Operator& o) -> py::object {
        const auto& shape = shown_shape(o);
        return shape ? py::object(py::cast(*shape)) : py::object(py::none());
    });
    def_host_property(cls, "size", [](Operator& o) { return shown_size(o); });
    def_host_property(
        cls, "hard_value", [](Operator& o) { return field_view(filled_hard_value(shown(o))); },
        [](Operator& o, py::object value) { shown(o).value_state.hard = field_from_host(value); });
    def_extra_members(cls);
    def_method(cls, "_calc_mcu_addr", &alias_mcu_addr, py::arg("need_append"));
}

}  // namespace npu::firstgen
