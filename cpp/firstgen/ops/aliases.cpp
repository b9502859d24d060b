// The aliasing bases' hooks (ops_aliases.hpp): an alias answers its own extra attribute,
// else the aliased operator's, and hands an extra function to the operator it reads
// through; a pass-through presents its input's data and region; an aliasing operator's
// MCU command. Plain C++.
#include "ops_aliases.hpp"

#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "ops_control.hpp"

namespace npu::firstgen {

ExtraValue OpsRefBase::extra_attr(const std::string& name) {
    ExtraValue own = own_extra_attr(name);
    if (!is_none(own)) return own;
    if (Operator* target = ref_op()) return target->extra_attr(name);
    return {};
}

void OpsRefBase::do_extra_func(ExtraCall& call) {
    if (use_ref_ && ref_op()) return ref_op()->do_extra_func(call);
    call_own_extra_func(call);
}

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

void OpsRefSkipBase::calc_prepared_addr() { calc_common_addr(false); }

namespace {

// Whether `op` passes its input on unchanged: a pass-through, or a branch of a Switch (a
// loop's value leaves it through the Switch's port and the Exit).
bool passes_on(const Operator* op) {
    return dynamic_cast<const OpsRefSkipBase*>(op) || dynamic_cast<const OpsSwitch*>(op) ||
           dynamic_cast<const OpsSwitch_1*>(op);
}

// The operator whose data a pass-through presents: along a chain of pass-throughs and
// branches, the first that is none; null when the chain ends in no operator.
Operator* passed_through(OpsRefSkipBase& op) {
    Operator* at = op.ref_op();
    while (passes_on(at)) at = at->ref_op();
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

}  // namespace npu::firstgen
