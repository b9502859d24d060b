// The series-fitted family's plain hooks: the one-input operators' shape step, the
// compile-time values of the activations and the unary math (value_folds), Log's and its
// post-step's. Exp and Selu fold with TensorFlow, and the command steps reach the address
// manager: those are the host edge's (bind_ops_series.cpp).
#include <string>
#include <vector>

#include "family_values.hpp"
#include "op_protocol.hpp"
#include "ops_series.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

// The data input's value, seen in its shape (the activations reshape and flatten).
ir::Bulk series_shaped_value(Operator& op) {
    Operator& data = *inputs_of(op)[0];
    const auto& shape = shown_shape(data);
    require(op, shape.has_value(), "input " + data.name_ + " has no shape yet");
    return in_shape(family::bulk_of(op, data), *shape);
}

void series_keep_as_is(Operator& op, ir::Bulk value) {
    op.value_state.value = kept_form(value);
    op.is_content_prepared_ = true;
}

// A one-input fold of the data input once every input is known.
void series_fold_one(Operator& op, UnaryFold fold, bool flatten) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    const ir::Bulk x = flatten ? series_shaped_value(op) : family::bulk_of(op, *inputs_of(op)[0]);
    const ir::Bulk y = unary_fold(fold, x);
    series_keep_as_is(op, flatten ? flat(y) : y);
}

}  // namespace

bool unary_shape(Operator& op, bool at_least) {
    if (input_not_executed(op)) return true;
    if (!inputs_shaped(op)) return false;
    const std::vector<Operator*> in = inputs_of(op);
    const int64_t n = static_cast<int64_t>(in.size());
    if (at_least ? n < op.input_num_ : n != op.input_num_)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input_ops error!");
    op.shape_ = *shown_shape(*in[0]);
    op.size_ = output_bytes(*op.shape_);
    return true;
}

bool OpsLogUpdate::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] LogUpdate input_ops error!");
    use_ref_ = false;
    alias_once(*this, *in[0]);
    shape_ = *shown_shape(*in[0]);
    size_ = output_bytes(*shape_);
    return true;
}

void OpsLog::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    series_fold_one(*this, UnaryFold::Log, false);
    need_expand_ = false;
}

void OpsSquare::prepare_content() { series_fold_one(*this, UnaryFold::Square, false); }

void OpsNeg::prepare_content() { series_fold_one(*this, UnaryFold::Neg, false); }

void OpsReciprocal::prepare_content() {
    // only the data input is read
    if (input_not_executed(*this)) return;
    Operator& data = *inputs_of(*this)[0];
    if (!content_prepared_of(data)) return;
    series_keep_as_is(*this, unary_fold(UnaryFold::Reciprocal, family::bulk_of(*this, data)));
}


void OpsMaclaurinSeries::prepare_content() {
    if (type_ == "Exp") return fold_with_tensorflow(*this);
    if (type_ == "Selu") return fold_with_tensorflow(*this);
    if (type_ == "Sigmoid") return series_fold_one(*this, UnaryFold::Sigmoid, true);
    if (type_ == "Tanh") return series_fold_one(*this, UnaryFold::Tanh, true);
    if (type_ == "Relu") return series_fold_one(*this, UnaryFold::Relu, true);
    if (type_ == "Relu6") return series_fold_one(*this, UnaryFold::Relu6, true);
    if (type_ == "Abs") return series_fold_one(*this, UnaryFold::Abs, true);
    if (type_ == "Sqrt") return series_fold_one(*this, UnaryFold::Sqrt, false);
    if (type_ == "Rsqrt") return series_fold_one(*this, UnaryFold::Rsqrt, false);
}
}  // namespace npu::firstgen
