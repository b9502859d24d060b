// The Softmax operator's hooks: its shape, its value of a known input (the softmax in
// doubles, as TensorFlow computes it), its first expansion into the chain, and its
// command, the series fit of e^x (NPU form) or the MCU's whole softmax. Plain C++ on the
// series-fit base.
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "native_writes.hpp"
#include "ops_softmax.hpp"
#include "softmax_plans.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

void init_softmax_fields(OpsSoftmax& op) {
    op.extra_attr_.set("axis", int64_t{-1});
    op.need_expand_ = op.device_ == "npu";
}

bool OpsSoftmax::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, static_cast<int64_t>(in.size()) == input_num_, "Softmax input_ops error!");
    // an input without elements has no row to normalise (the division step would be left
    // without a command to publish): refused here, naming the node
    shape_ = softmax::chain_shapes(known_shape(*this, *in[0]), name_).softmax;
    size_ = output_bytes(*shape_);
    return true;
}

void OpsSoftmax::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& x = *inputs_of(*this).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, x), name_);
    value_state.value = kept_form(ir::Bulk(softmax::softmax_values(numbers_of(shown_value(x), x.name_), rows, false)));
    is_content_prepared_ = true;
}

void OpsSoftmax::zt_expand_ops() { expand_softmax_chain(*this, "OpsSoftmaxSum"); }

void OpsSoftmax::calc_common_addr(bool need_append) {
    if (device_ == "npu") return calc_fit_addr(need_append);
    calc_mcu_addr(*this, need_append);
}

}  // namespace npu::firstgen
