// The MCU two-input family's plain hooks: the broadcast shape and the compile-time values
// (value_folds) of the two-input operators and LogicalNot, the division's choice of its
// chain and its withdrawal, the shapes of the chain's steps, Pow's shape and value, and
// the splice and shape of Pow's broadcast step. The command steps and the expansions,
// which reach the address manager and the host's classes, are the host edge's
// (bind_ops_mcu_binary.cpp).
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "family_values.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "mcu_words.hpp"
#include "op_protocol.hpp"
#include "ops_mcu_binary.hpp"

namespace npu::firstgen {
namespace {

std::vector<Operator*> counted_two_inputs(Operator& op, const char* check) {
    std::vector<Operator*> in = inputs_of(op);
    if (static_cast<int64_t>(in.size()) != op.input_num_) fail(check);
    return in;
}

}  // namespace

BinaryFold mcu_fold_of(const Operator& op) {
    const std::string& t = op.type_;
    if (t == "Less") return BinaryFold::Less;
    if (t == "Equal") return BinaryFold::Equal;
    if (t == "Div" || t == "RealDiv") return BinaryFold::Div;
    if (t == "LogicalAnd") return BinaryFold::LogicalAnd;
    if (t == "LogicalOr") return BinaryFold::LogicalOr;
    if (t == "LogicalXor") return BinaryFold::LogicalXor;
    if (t == "FloorDiv") return BinaryFold::FloorDiv;
    if (t == "FloorMod") return BinaryFold::FloorMod;
    if (t == "Maximum") return BinaryFold::Maximum;
    if (t == "Minimum") return BinaryFold::Minimum;
    if (t == "LessEqual") return BinaryFold::LessEqual;
    if (t == "GreaterEqual") return BinaryFold::GreaterEqual;
    fail("[ERROR] " + op.name_ + " " + t + " not supported");
}

bool OpsMcuTwoInputs::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = counted_two_inputs(*this, "[BUG] McuTwoInputs input_ops error!");
    const Dims &a = known_shape(*this, *in[0]), &b = known_shape(*this, *in[1]);
    const Dims shape = broadcast_shape(a, b, "broadcasting error");
    if (needs_broadcast(a, shape) || needs_broadcast(b, shape)) device_ = "cpu_npu";
    shape_ = shape;
    size_ = output_bytes(shape);
    return true;
}

void OpsMcuTwoInputs::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const BinaryFold fold = mcu_fold_of(*this);
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, in.size() >= 2, "has no two inputs");
    family::keep_value(*this, binary_fold(fold, family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]), family::bulk_of(*this, *in[1]),
                            known_shape(*this, *in[1])));
}

bool OpsDiv::gen_shape() {
    if (!OpsMcuTwoInputs::gen_shape()) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (in.size() < 2) return true;
    auto count = [](Operator& op) { return shown_shape(op) ? shape_count(*shown_shape(op)) : 1; };
    const int64_t data_num = count(*in[0]), divisor_num = count(*in[1]);
    optimize_ = data_num > divisor_num && data_num >= 9 && shape_ && optimize_by_conv();
    if (optimize_) {
        need_expand_ = true;
        device_ = "cpu_npu_cpu";
    }
    return true;
}

std::vector<Operator*> OpsDiv::remove_unused_ops() {
    if (device_ != "cpu_npu_cpu") return {};
    const ConvForm form = conv_form();
    const int64_t data_area = form.data_op->addr_para_.cpu_type;
    if (data_area != native::CPU_IN_ADDR && data_area != native::CPU_OUT_ADDR) return {};
    // the dividend is a model input or output: the MCU divides
    optimize_ = false;
    const std::vector<Operator*> out = outputs();
    require(*this, !out.empty(), "lost the step behind its chain");
    Operator& behind = *out[0];
    if (!behind.ops_ref_self_.empty()) {
        ops_ref_self_ = std::move(behind.ops_ref_self_);
        behind.ops_ref_self_.clear();
        for (Operator* alias : aliases()) alias->set_alias_target(this);
    }
    return {form.expand_op, &behind};
}

bool OpsDiv_1::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] " + type_ + " input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsDiv_2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Div_2 input_ops error!");
    use_ref_ = false;
    alias_once(*this, *in[0]);
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsPow::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    if (in.size() < 2 || !content_prepared_of(*in[1])) fail("[ERROR] " + name_ + " Pow input_ops error!");
    const Dims& base = known_shape(*this, *in[0]);
    shape_ = broadcast_shape(base, known_shape(*this, *in[1]), "broadcasting error");
    if (*shape_ != base && device_ == "npu") need_expand_ = true;
    size_ = output_bytes(*shape_);
    return true;
}

void OpsPow::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const std::vector<Operator*> in = inputs_of(*this);
    family::keep_value(*this, binary_fold(BinaryFold::Pow, family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]),
                            family::bulk_of(*this, *in[1]), known_shape(*this, *in[1])));
}

void OpsPow_1::insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) {
    if (input_ops.size() != 2 || output_ops.size() != 1) fail("[BUG] Pow insert op error!");
    Operator &x = *input_ops[0], &y = *input_ops[1], &p = *output_ops[0];
    input_links() = ir::links_to({input_ops.begin(), input_ops.end()});
    output_links() = ir::links_to({output_ops.begin(), output_ops.end()});
    for (ir::OpRef& link : x.output_links())
        if (link == &p) link = ir::OpRef(this);
    y.output_links().emplace_back(this);
    for (ir::OpRef& link : p.input_links())
        if (link == &x) link = ir::OpRef(this);
}

bool OpsPow_1::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, in.size() == 2, "Pow_1 reads the base and the exponent");
    shape_ = broadcast_shape(known_shape(*this, *in[0]), known_shape(*this, *in[1]), "broadcasting error");
    size_ = output_bytes(*shape_);
    return true;
}

bool OpsLogicalNot::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    shape_ = known_shape(*this, *inputs_of(*this)[0]);
    size_ = output_bytes(*shape_);
    return true;
}

void OpsLogicalNot::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const ir::Bulk x = family::bulk_of(*this, *inputs_of(*this)[0]);
    value_state.value = unary_fold(UnaryFold::LogicalNot, x);
    is_content_prepared_ = true;
}

}  // namespace npu::firstgen
