// The element-wise arithmetic family's hooks: the shape and device of Add, Sub, Mul and
// BiasAdd (arith_forms), their compile-time values (value_folds), the three command forms
// (arith_writes), the convolution form's view of the inputs, its expansion into the steps
// around it and their withdrawal, the steps' shapes and commands, Add's merge into a
// preceding convolution, and AddN's shape, sum and commands.
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "family_values.hpp"
#include "family_writes.hpp"
#include "mcu_words.hpp"
#include "op_protocol.hpp"
#include "ops_arith.hpp"
#include "ops_conv.hpp"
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
    const InputList in = inputs_of(*this);
    require(*this, in.size() >= 2, "has no two inputs");
    require(*this, shape_.has_value(), "has no shape yet");
    return ArithShapes{known_shape(*this, *in[0]), known_shape(*this, *in[1]), *shape_, nchw_bias_add()};
}

ConvForm OpsArith::conv_form() {
    const ArithShapes s = arith_shapes();
    const ConvFormParams p = conv_form_params(s);
    const InputList in = inputs_of(*this);
    return ConvForm{p.para, in[p.data_input == 0 ? 1 : 0], in[p.data_input]};
}

bool OpsArith::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_)
        fail("[ERROR] " + name_ + " " + input_count_error(*this, type_, static_cast<size_t>(input_num_)));
    const ArithChoice c = arith_choice(name_, type_, data_format_ ? &*data_format_ : nullptr,
                                       known_shape(*this, *in[0]), known_shape(*this, *in[1]), device_);
    shape_ = c.shape;
    device_ = c.device;
    if (c.need_expand) need_expand_ = true;
    size_ = output_bytes(*this, c.shape);
    return true;
}

void OpsArith::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = inputs_of(*this);
    if (in.size() < 2) return;
    Dims bias_shape = known_shape(*this, *in[1]);
    if (nchw_bias_add()) bias_shape.insert(bias_shape.end(), {1, 1});
    family::keep_value(*this, binary_fold(arith_fold_of(*this), family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]),
                                  family::bulk_of(*this, *in[1]), bias_shape));
}

bool OpsArithConv::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Arith_Conv input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsArith_2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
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
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsAddN::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = inputs_of(*this);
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

// ---- the command forms and the convolution form's expansion ----------------------------

void OpsArith::zt_expand_ops() {
    // a value computed while compiling (its data a pass-through of a constant, a Print or a
    // StopGradient, known only once contents settle) is stored as it is: no command form
    if (is_content_prepared_) {
        need_expand_ = false;
        return;
    }
    const InputList in = inputs_at_least(*this, 2);
    const int64_t n0 = count_at_least_one(known_shape(*this, *in[0])), n1 = count_at_least_one(known_shape(*this, *in[1]));
    Operator& vector = *in[n0 < n1 ? 0 : 1];
    const char* mover = nullptr;
    if (type_ == "Add" || type_ == "BiasAdd") mover = "OpsAddConv";
    else if (type_ == "Sub") mover = "OpsSubConv";
    else if (type_ == "Mul") mover = "OpsMulConv";
    else fail("[BUG] Arith type " + type_ + " error!");
    family::expansion_step(*this, mover, {&vector}, {this}, Position::Before);
    family::expansion_step(*this, "OpsArith_2", {this}, outputs(), Position::After);
    need_expand_ = false;
}

int64_t OpsArith::with_command_tail() const {
    // the output buffer is 64 elements longer than the output
    return checked_add(size_, checked_mul(64, float_size(*this)));
}

int64_t OpsArith::placed_size() { return device_ == "cpu_npu_cpu" ? with_command_tail() : size_; }

void OpsArith::calc_common_addr(bool need_append) {
    if (device_ == "cpu_npu_cpu") {
        is_resident_ = true;
        calc_by_conv(need_append);
        return;
    }
    const InputList in = inputs_of(*this);
    require(*this, in.size() >= 2 && shape_.has_value(), "has no two shaped inputs");
    const ArithCommand kind = arith_command_of(*this);
    Dims shape1 = known_shape(*this, *in[1]);
    if (nchw_bias_add()) shape1.insert(shape1.end(), {1, 1});
    const Dims& shape0 = known_shape(*this, *in[0]);
    const int64_t element = float_size(*this);
    if (device_ == "cpu_npu") {
        BroadcastArith a;
        a.in0 = {family::place_of(*in[0]), shape0};
        a.in1 = {family::place_of(*in[1]), shape1};
        a.broadcast0 = needs_broadcast(shape0, *shape_);
        a.broadcast1 = needs_broadcast(shape1, *shape_);
        a.output = *shape_;
        a.element = element;
        const int64_t common_size = broadcast_scratch_bytes(a);
        const AddressTriple at = family::offsets_of(*this, common_size);
        a.out = family::own_place(*this, at.cpu_offs);
        a.scratch = at.common_offs;
        CommandCursor cmds = family::cursor(*this, at.npu_offs, need_append);
        write_broadcast_arith(cmds, kind, a);
        addr_para_.record(at.cpu_offs, at.common_offs, at.npu_offs, size_, common_size, cmds.written());
        family::book(*this, size_, common_size, cmds.written(), at.common_offs);
        return;
    }
    if (device_ != "npu") fail("[BUG] " + name_ + " " + type_ + " has no command form for the device " + device_);
    const int64_t n0 = count_at_least_one(shape0), n1 = count_at_least_one(known_shape(*this, *in[1]));
    if (n0 % n1 != 0 && n1 % n0 != 0) fail("[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
    const AddressTriple at = family::offsets_of(*this, 0);
    CommandCursor cmds = family::cursor(*this, at.npu_offs, need_append);
    write_sliced_arith(cmds, kind, family::place_of(*in[0]), n0, family::place_of(*in[1]), n1,
                       family::own_place(*this, at.cpu_offs), element);
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common_offs);
}

void OpsArith::calc_by_conv(bool) {
    const ConvForm form = conv_form();
    require(*this, form.para.size() == 4, "has no convolution form for its shapes");
    const InputList in = inputs_of(*this);
    const int64_t expand_index = in[0] == form.expand_op ? 0 : 1;
    const int64_t arith_ctr = form.para[2], ctr = form.para[3], element = float_size(*this);
    const int64_t filter_num = checked_mul(checked_mul(ctr, arith_ctr), FILTER_GROUP);
    const int64_t common_size = checked_mul(filter_num, element);
    const AddressTriple at = family::offsets_of(*this, common_size);
    priv_attr_.insert(priv_attr_.end(), {expand_index, 0, 0, checked_mul(arith_ctr, ctr), at.common_offs});
    CommandCursor cmds = family::cursor(*this, at.npu_offs, false);
    write_arith_by_conv(cmds, form.para, family::place_of(*form.data_op), Place{native::CPU_COMMON_ADDR, at.common_offs},
                        family::own_place(*this, at.cpu_offs), element);
    size_ = with_command_tail();
    addr_para_.record(at.cpu_offs, at.common_offs, at.npu_offs, size_, common_size, cmds.written());
    family::book(*this, size_, common_size, cmds.written(), at.common_offs);
}

// ---- Add's merge -----------------------------------------------------------------------

bool OpsAdd::can_be_merged() {
    const InputList in = inputs_of(*this);
    if (in.size() != 2) return false;
    int conv_at = -1;
    for (int i = 0; i < 2 && conv_at < 0; ++i)
        if (is_convolution_type(in[static_cast<size_t>(i)]->type_)) conv_at = i;
    if (conv_at < 0) return false;
    Operator &conv = *in[static_cast<size_t>(conv_at)], &other = *in[static_cast<size_t>(1 - conv_at)];
    auto* c = dyn_cast<OpsConv2DBase>(&conv);
    if (!c || (c->data_format_ && *c->data_format_ == "NHWC")) return false;
    const InputList conv_in = inputs_of(conv);
    if (conv_in.size() < 2 || !shown_shape(*conv_in[1])) return false;
    const Dims& filter = *shown_shape(*conv_in[1]);
    if (filter.size() < 2 || (filter[0] == 1 && filter[1] == 1)) return false;
    // the fused command adds per output channel: only a known constant [C, 1, 1] of the
    // convolution's C channels (a 4-D constant [a, 1, 1, b] broadcasts along the batch or
    // the width of NCHW data, never per channel), and only when the convolution feeds the
    // Add alone, as the merge takes the convolution away
    const auto& other_shape = shown_shape(other);
    const auto& conv_shape = shown_shape(conv);
    if (!other_shape || !conv_shape || conv_shape->size() != 4) return false;
    const Dims& k = *other_shape;
    if (k.size() != 3 || !content_prepared_of(other)) return false;
    if (k[1] != 1 || k[2] != 1 || k[0] != (*conv_shape)[1]) return false;
    if (conv.outputs().size() != 1 || !conv.aliases().empty()) return false;
    conv2d_op_ = ir::OpRef(&conv);
    other_op_ = ir::OpRef(&other);
    return true;
}

std::pair<Operator*, std::vector<Operator*>> OpsAdd::merge() {
    if (!conv2d_op_) fail("[BUG] " + name_ + " merge without a convolution to merge into");
    Operator& conv = static_cast<Operator&>(*conv2d_op_);
    const ir::OpRef made = op_services().make_operator("OpsConv2DAdd", *this);
    auto* merged = dyn_cast<OpsConv2DAdd>(&firstgen_operator(*made));
    if (!merged) fail("[BUG] " + name_ + " the catalogue made no OpsConv2DAdd for the merge");
    merged->init_merged(conv, *this, this, Position::After);
    conv2d_op_.reset();
    other_op_.reset();
    return {merged, {&conv, this}};
}

// ---- the steps around the convolution form ---------------------------------------------

void OpsArithConv::calc_common_addr(bool need_append) {
    const AddressTriple at = family::offsets_of(*this, 0);
    need_fw_ = true;
    const int32_t npu_size = family::write_mcu(*this, at.npu_offs, need_append, 1);
    addr_para_.record(-1, -1, at.npu_offs, 0, 0, npu_size);
    family::book(*this, 0, 0, npu_size, -1);
}

void OpsArithConv::set_next_exec_addr(Operator*, std::optional<int64_t>) { link_to_itself(*this); }

void link_to_itself(Operator& op) {
    if (op.tail_cmd_offset_ == -1) return;
    const int64_t own = op.addr_para_.npu_offs;
    parts_of(op).writer().update_next_cmd_offset(op.tail_cmd_offset_, static_cast<int32_t>(own));
    op.next_cmd_offset_ = own;
}

void calc_ref_mcu_addr(Operator& op, bool need_append) {
    const AddressTriple at = family::offsets_of(op, 0);
    op.need_fw_ = true;
    const int32_t npu_size = family::write_mcu(op, at.npu_offs, need_append, 0);
    const Operator* target = op.ref_op();
    const AddrPara none;
    const AddrPara& data = target ? target->addr_para_ : none;
    op.addr_para_.record(data.cpu_offs, data.common_offs, at.npu_offs, data.cpu_size, data.common_size, npu_size);
    family::book(op, 0, 0, npu_size, -1);
}

void OpsArith_2::calc_common_addr(bool need_append) { calc_ref_mcu_addr(*this, need_append); }

// ---- AddN's commands -------------------------------------------------------------------

void OpsAddN::calc_common_addr(bool) {
    require(*this, shape_.has_value(), "AddN has no shape yet");
    const AddressTriple at = family::offsets_of(*this, 0);
    std::vector<Place> places;
    for (Operator* in : inputs_of(*this)) places.push_back(family::place_of(*in));
    CommandCursor cmds = family::cursor(*this, at.npu_offs, true);
    write_addn_chain(cmds, places, family::own_place(*this, at.cpu_offs), count_at_least_one(*shape_));
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common_offs);
}

}  // namespace npu::firstgen
