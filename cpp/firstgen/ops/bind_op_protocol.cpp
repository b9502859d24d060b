#include "op_protocol.hpp"

#include "bind_native_writes.hpp"
#include "exec_state.hpp"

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
py::object shown_value(Operator& op) { return shown(op).value_; }
bool shown_prepared(Operator& op) { return shown(op).is_content_prepared_; }
int64_t shown_size(Operator& op) { return shown(op).size_; }

py::object hard_value_of(Operator& op) {
    Operator& at = shown(op);
    if (!py::bool_(at.hard_value_)) at.hard_value_ = import_module("numeric_support").attr("float32_to_floattype")(at.value_);
    return at.hard_value_;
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
    target.ref_self_list().append(op.host());
    op.set_alias_target(&target);
}

void alias_once(Operator& op, Operator& target) {
    if (op.ref_op() != &target) reference_register(op, target);
}

void require(const Operator& op, bool holds, const std::string& what) {
    if (!holds) fail("[ERROR] " + op.name_ + " " + what);
}

std::vector<double> numbers_of(py::handle value, const std::string& node) {
    if (value.is_none()) fail("[ERROR] " + node + " has no compile-time value");
    py::object flat = import("numpy").attr("asarray")(value, py::arg("dtype") = "float64").attr("reshape")(-1);
    return flat.attr("tolist")().cast<std::vector<double>>();
}

}  // namespace npu::firstgen
