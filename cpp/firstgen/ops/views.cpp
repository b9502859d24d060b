// The views' hooks: the shape and alias step, the value step over the data input's
// value, and each view's shape rule. Plain C++ (bind_ops_views.cpp decodes Squeeze's
// dimensions and registers the host members).
#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "common/quoted_text.hpp"
#include "op_protocol.hpp"
#include "ops_inputs.hpp"
#include "ops_views.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

bool OpsView::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    Operator& data = *inputs_of(*this).at(0);
    const Dims shape = view_shape(*shown_shape(data));
    use_ref_ = false;
    alias_once(*this, data);
    shape_ = shape;
    size_ = 0;
    return true;
}

// Flat: a buffer is the input's own, seen flat; a host number or list of numbers is taken
// flat into one; anything else (None, a value without numbers) is the input's as it is.
ir::ValueSlot OpsView::view_value(const ir::ValueSlot& input_value) {
    if (const std::optional<ir::Bulk> numbers = bulk_if_any(input_value)) return flat(*numbers);
    return input_value;
}

void OpsView::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    ir::write_value_field(value_state, view_value(shown_value(*inputs_of(*this).at(0))));
    is_content_prepared_ = true;
}

namespace {

// The second input of a view that reads a compile-time operand (axis, shape), checked in
// the order of the views' messages.
Operator& operand_input(Operator& op, const char* type) {
    const InputList inputs = inputs_of(op);
    if (inputs.size() != 2) fail("[ERROR] " + op.name_ + " " + input_count_error(op, type, 2));
    require(op, shown_prepared(*inputs[1]),
            std::string(type) + " input_ops type error!: its operand " + single_quoted(inputs[1]->name_) + RUN_TIME);
    return *inputs[1];
}

}  // namespace

Dims OpsExpandDims::view_shape(const Dims& input_shape) {
    Operator& axis = operand_input(*this, "ExpandDims");
    const std::vector<double> values = numbers_of(shown_value(axis), name_);
    require(*this, values.size() == 1, "ExpandDims input_ops error!");
    return expand_dims_shape(input_shape, static_cast<int64_t>(values[0]));
}

Dims OpsSqueeze::view_shape(const Dims& input_shape) {
    const InputList inputs = inputs_of(*this);
    require(*this, inputs.size() == 1, "Squeeze input_ops error!");
    return squeeze_shape(input_shape, squeeze_dims_, name_);
}

Dims OpsReshape::view_shape(const Dims& input_shape) {
    Operator& requested = operand_input(*this, "Reshape");
    if (auto* c = dyn_cast<OpsConst>(&requested)) require_integral_shape(name_, "Reshape", c->name_, c->dtype_);
    return reshape_shape(input_shape, integers(numbers_of(shown_value(requested), name_), *this, "Reshape shape"),
                         name_);
}

int64_t public_size(Operator& op) {
    std::vector<Operator*> path;
    Operator* at = &op;
    while (isa<OpsView>(*at) && at->ref_op()) {
        refuse_alias_cycle(path, *at);
        path.push_back(at);
        at = at->ref_op();
    }
    return shown_size(*at);
}

}  // namespace npu::firstgen
