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
    AliasVisit visit(*this);
    if (Operator* target = ref_op()) return target->extra_attr(name);
    return {};
}

void OpsRefBase::do_extra_func(ExtraCall& call) {
    AliasVisit visit(*this);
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
    return isa<OpsRefSkipBase>(op) || isa<OpsSwitch>(op) || isa<SwitchPort>(op);
}

bool marks_output(const Operator& op) {
    return op.io_type_.role() == ir::IoRole::Out || op.io_type_.text() == "fake_out";
}

// Whether `op` shows its input's memory with no rule of its own for an output behind it:
// a pass-through, a branch, or a view that is no alias (a Split or an Unpack whose parts lie
// back to back in their input), whose record names its input's place.
bool shows_input(const Operator* op) {
    return passes_on(op) || (op && op->ref_op() && !isa<OpsRefBase>(op));
}

// Whether `op` can carry a model output's value into the output area: no input, no known
// value and no output already.
bool takes_output(Operator& op) {
    return op.io_type_.role() == ir::IoRole::None && !shown_prepared(op);
}

}  // namespace

// An alias shows another operator's memory, so a model output it stands for (a chain's
// last step, which the output's mark was handed to; a view; a pass-through: every output
// of a graph frozen by TensorFlow 2 is an Identity) would leave the model's result in the
// common area, where a device runtime does not read it. The operator behind it, past the
// pass-throughs, branches and views it reads through, takes the output's mark; an alias
// there hands it on the same way, so the operator that computes the data writes it into
// the output area and every alias and view in between names that area.
void OpsRefBase::confirm_cpu_addr_type() {
    if (marks_output(*this)) {
        std::vector<Operator*> path{this};
        Operator* at = ref_op();
        while (shows_input(at)) at = alias_step(path, *at);
        if (at && takes_output(*at)) {
            at->io_type_ = io_type_;
            at->confirm_cpu_addr_type();
        }
    }
    OpsBase::confirm_cpu_addr_type();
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
