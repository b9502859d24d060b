#include "bind_operator.hpp"
#include "op_protocol.hpp"

#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "bind_native_writes.hpp"
#include "exec_state.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

Operator& shown(Operator& op) {
    std::vector<Operator*> path;
    Operator* at = &op;
    while (at->use_ref_ && at->ref_op()) {
        refuse_alias_cycle(path, *at);
        path.push_back(at);
        at = at->ref_op();
    }
    return *at;
}

const std::optional<ir::Shape>& shown_shape(Operator& op) { return shown(op).shape_; }
const ir::ValueSlot& shown_value(Operator& op) { return shown(op).value_state.value; }
bool shown_prepared(Operator& op) { return shown(op).is_content_prepared_; }
bool content_prepared_of(Operator& op) {
    return dynamic_cast<OpsRefBase*>(&op) ? shown_prepared(op) : op.is_content_prepared_;
}
int64_t shown_size(Operator& op) { return shown(op).size_; }

ir::ValueSlot hardware_form(const ir::ValueSlot& value, HardwareFloat type) {
    if (type == HardwareFloat::Other) fail("[ERROR] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float");
    const bool half = type == HardwareFloat::Fp16Codes;
    if (const ir::Bulk* bulk = value.get()) return hardware_form(*bulk, half ? HardFloat::Half : HardFloat::Single);
    return field_from_host(import_module("numeric_support").attr("float32_to_floattype")(field_view(value)));
}

ir::ValueSlot hardware_form(const ir::ValueSlot& value) { return hardware_form(value, step_settings().hardware_float); }

const ir::ValueSlot& filled_hard_value(Operator& op) {
    ir::ValueState& s = op.value_state;
    const HardState state = hard_state(s.hard);
    if (state == HardState::Unset || (state == HardState::HostValue && !py::bool_(field_view(s.hard))))
        s.hard = hardware_form(s.value);
    return s.hard;
}

std::vector<Operator*> inputs_of(Operator& op) { return op.inputs(); }

bool input_not_executed(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (in->exe_info_ == NO_EXE) return true;
    return false;
}

bool inputs_shaped(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (!shown_shape(*in)) return false;
    return true;
}

bool inputs_prepared(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (!shown_prepared(*in)) return false;
    return true;
}

void reference_register(Operator& op, Operator& target) {
    target.ops_ref_self_.emplace_back(&op);
    op.set_alias_target(&target);
}

void alias_once(Operator& op, Operator& target) {
    if (op.ref_op() != &target) reference_register(op, target);
}

void require(const Operator& op, bool holds, const std::string& what) {
    if (!holds) fail("[ERROR] " + op.name_ + " " + what);
}

std::vector<double> numbers_of(const ir::ValueSlot& value, const std::string& node) {
    return numbers_in(value, node).doubles();
}

}  // namespace npu::firstgen
