// The element-wise arithmetic family's plain hooks: the shape and device of Add, Sub, Mul
// and BiasAdd (arith_forms), their compile-time values (value_folds), the convolution
// form's view of the inputs, the shapes of the steps around the form, and AddN's shape and
// sum. The command steps, the expansions and the merge, which reach the address manager
// and the host's classes, are the host edge's (bind_ops_arith.cpp).
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "family_values.hpp"
#include "op_protocol.hpp"
#include "ops_arith.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {

ArithCommand arith_command_of(const Operator& op) {
    if (op.type_ == "Add" || op.type_ == "BiasAdd") return ArithCommand::Add;
    if (op.type_ == "Sub") return ArithCommand::Sub;
    if (op.type_ == "Mul") return ArithCommand::Mul;
    fail("[BUG] Arithmetic operators do not support the " + op.type_ + " operation!");
}

namespace {

BinaryFold arith_fold_of(const Operator& op) {
    switch (arith_command_of(op)) {
        case ArithCommand::Add: return BinaryFold::Add;
        case ArithCommand::Sub: return BinaryFold::Sub;
        default: return BinaryFold::Mul;
    }
}

// The operators of `op`'s alias list handed back to `target` (a step behind it withdrawn).
void arith_aliases_back(Operator& step, Operator& target) {
    if (step.ops_ref_self_.empty()) return;
    target.ops_ref_self_ = std::move(step.ops_ref_self_);
    step.ops_ref_self_.clear();
    for (Operator* alias : target.aliases()) alias->set_alias_target(&target);
}

}  // namespace

bool OpsArith::nchw_bias_add() const { return type_ == "BiasAdd" && data_format_ && *data_format_ == "NCHW"; }

ArithShapes OpsArith::arith_shapes() {
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, in.size() >= 2, "has no two inputs");
    require(*this, shape_.has_value(), "has no shape yet");
    return ArithShapes{known_shape(*this, *in[0]), known_shape(*this, *in[1]), *shape_, nchw_bias_add()};
}

ConvForm OpsArith::conv_form() {
    const ArithShapes s = arith_shapes();
    const ConvFormParams p = conv_form_params(s);
    const std::vector<Operator*> in = inputs_of(*this);
    return ConvForm{p.para, in[p.data_input == 0 ? 1 : 0], in[p.data_input]};
}

bool OpsArith::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[ERROR] " + name_ + " Add, Sub or Mul input_ops error!");
    const ArithChoice c = arith_choice(name_, type_, data_format_ ? &*data_format_ : nullptr,
                                       known_shape(*this, *in[0]), known_shape(*this, *in[1]), device_);
    shape_ = c.shape;
    device_ = c.device;
    if (c.need_expand) need_expand_ = true;
    size_ = output_bytes(c.shape);
    return true;
}

void OpsArith::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const std::vector<Operator*> in = inputs_of(*this);
    if (in.size() < 2) return;
    Dims bias_shape = known_shape(*this, *in[1]);
    if (nchw_bias_add()) bias_shape.insert(bias_shape.end(), {1, 1});
    family::keep_value(*this, binary_fold(arith_fold_of(*this), family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]),
                                  family::bulk_of(*this, *in[1]), bias_shape));
}

bool OpsArithConv::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Arith_Conv input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsArith_2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Arith_2 input_ops error!");
    use_ref_ = true;
    alias_once(*this, *in[0]);
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsAddN::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    std::vector<Dims> shapes;
    for (Operator* in : inputs_of(*this)) shapes.push_back(known_shape(*this, *in));
    shape_ = addn_shape(name_, shapes);
    size_ = output_bytes(*shape_);
    return true;
}

void OpsAddN::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const std::vector<Operator*> in = inputs_of(*this);
    if (in.size() < 2) return;
    ir::Bulk sum = flat(family::bulk_of(*this, *in[0]));
    for (size_t i = 1; i < in.size(); ++i) {
        const ir::Bulk next = flat(family::bulk_of(*this, *in[i]));
        sum = binary_fold(BinaryFold::Add, sum, sum.dims(), next, next.dims());
    }
    family::keep_value(*this, sum);
}


std::vector<Operator*> OpsArith::remove_unused_ops() {
    if (device_ != "cpu_npu_cpu") return {};
    const ConvForm form = conv_form();
    const int64_t data_area = form.data_op->addr_para_.cpu_type;
    if (data_area != native::CPU_IN_ADDR && data_area != native::CPU_OUT_ADDR) return {};
    // a model input or output is read where it lies: the broadcast form instead
    device_ = "cpu_npu";
    const std::vector<Operator*> out = outputs();
    require(*this, !out.empty(), "lost the step behind its convolution form");
    arith_aliases_back(*out[0], *this);
    return {form.expand_op, out[0]};
}

}  // namespace npu::firstgen
