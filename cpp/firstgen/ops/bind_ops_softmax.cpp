// The softmax family's hooks.
#include "ops_softmax.hpp"

#include "bind_value_fields.hpp"
#include "op_protocol.hpp"
#include "softmax_plans.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

bool OpsLogSoftmax::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, static_cast<int64_t>(in.size()) == input_num_, "LogSoftmax input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    size_ = output_bytes(*shape_);
    return true;
}

// TensorFlow's log-softmax of the known input along its last axis, in doubles.
void OpsLogSoftmax::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& x = *inputs_of(*this).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, x), name_);
    const ir::Bulk values = numbers_in(shown_value(x), x.name_);
    value_state.value = kept_form(ir::Bulk(softmax::softmax_values(values.doubles(), rows, true)));
    is_content_prepared_ = true;
}

void OpsLogSoftmax::calc_common_addr(bool) {
    fail("[ERROR] " + name_ + " LogSoftmax is computed while compiling only: its input must be known while compiling");
}

}  // namespace npu::firstgen
