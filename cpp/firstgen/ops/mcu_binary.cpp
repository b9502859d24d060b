// The MCU two-input family's hooks: the broadcast shape, the compile-time values
// (value_folds) and the MCU command with its broadcast words (mcu_words) of the two-input
// operators and LogicalNot; the division's choice of its chain, the chain's expansion, steps
// and withdrawal, its multiplier and convolution forms; Pow's shape and value, its fitted
// commands by runs of one exponent (pow_fit), and its broadcast step.
#include <array>
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "family_values.hpp"
#include "family_writes.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "ir/value_writes.hpp"
#include "mcu_words.hpp"
#include "common/quoted_text.hpp"
#include "op_protocol.hpp"
#include "ops_mcu_binary.hpp"
#include "pow_fit.hpp"

namespace npu::firstgen {
namespace {

// The two inputs of `op`. A graph's node links its control inputs like data inputs, so a
// node with one has more inputs than its count: the model's fault, refused naming the node;
// fewer than two is the caller's (`check`).
InputList counted_two_inputs(Operator& op, const char* check) {
    // The links are counted once here, and both checks read that count. The second check also
    // catches two links under an input_num_ other than 2, and it fails with the caller's own
    // message because that mismatch doesn't come from the graph's text.
    InputList in = inputs_of(op);
    if (in.size() > 2 && op.input_num_ == 2)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " takes 2 inputs, the graph gives it " +
             std::to_string(in.size()) + " (a control input links like a data input)");
    if (in.size() < 2 || static_cast<int64_t>(in.size()) != op.input_num_) fail(check);
    return in;
}

// The MCU command of `op`'s type id with the record words of the broadcast `b` over `in0`
// and `in1` (its scratch bytes placed by the manager behind them), its output's bytes
// reported.
void write_mcu_words(Operator& op, bool need_append, const McuBroadcast& b, Operator& in0, Operator& in1) {
    // Placement has to come first: the record words hold absolute offsets, and a copy's offset is
    // known only once the scratch stretch has its start. With no broadcast the scratch is 0 bytes
    // and the words carry the inputs' own offsets, so common_offs goes unused in them.
    const AddressTriple at = family::offsets_of(op, b.scratch_bytes);
    const std::array<int64_t, 3> words = mcu_words(b, in0.addr_para_.cpu_offs, in1.addr_para_.cpu_offs, at.common_offs);
    op.priv_attr_.assign(words.begin(), words.end());
    op.need_fw_ = true;
    const int32_t npu_size = family::write_mcu(op, at.npu_offs, need_append, 0);
    op.addr_para_.record(at.cpu_offs, at.common_offs, at.npu_offs, op.size_, b.scratch_bytes, npu_size);
    family::book(op, op.size_, b.scratch_bytes, npu_size, at.common_offs);
}

}  // namespace

// Called from prepare_content and not from gen_shape, so an operator of an unlisted type gets its
// shape and is refused only when its value is folded. Div and RealDiv share one fold, while
// FloorDiv has its own. Pow and LogicalNot are absent because their classes name their folds
// themselves.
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

// False means an input has no shape yet. True can also mean that an input isn't executed, and then
// shape_ and size_ are left untouched, so a caller can't take true as proof of a shape.
bool OpsMcuTwoInputs::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_two_inputs(*this, "[BUG] McuTwoInputs input_ops error!");
    const Dims &a = known_shape(*this, *in[0]), &b = known_shape(*this, *in[1]);
    const Dims shape = broadcast_shape(a, b, broadcast_refusal(a, b));
    // The same needs_broadcast test later decides which copies get scratch bytes, so the device
    // and the command agree. For [2, 3] and [3] the output is [2, 3]; the second input pads to [1,
    // 3], differs, and the device becomes "cpu_npu". Two inputs of [2, 3] leave device_ as it was.
    if (needs_broadcast(a, shape) || needs_broadcast(b, shape)) device_ = "cpu_npu";
    shape_ = shape;
    size_ = output_bytes(*this, shape);
    return true;
}

// Folds the value while compiling, and only when both inputs already hold theirs; otherwise it
// returns quietly and the operator stays a run-time one.
void OpsMcuTwoInputs::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const BinaryFold fold = mcu_fold_of(*this);
    const InputList in = inputs_of(*this);
    require(*this, in.size() >= 2, "has no two inputs");
    family::keep_value(*this, binary_fold(fold, family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]), family::bulk_of(*this, *in[1]),
                            known_shape(*this, *in[1])));
}

bool OpsDiv::gen_shape() {
    if (!OpsMcuTwoInputs::gen_shape()) return false;
    const InputList in = inputs_of(*this);
    // Reached with fewer than two inputs only when the base step returned early for an input that
    // isn't executed, since its own count check would have failed otherwise.
    if (in.size() < 2) return true;
    // An input without a shape counts as one element, so the comparison below never reads a
    // missing shape.
    auto count = [](Operator& op) { return shown_shape(op) ? count_at_least_one(*shown_shape(op)) : 1; };
    const int64_t data_num = count(*in[0]), divisor_num = count(*in[1]);
    // The chain is considered only for a dividend of at least 9 elements that is also larger than
    // the divisor: 9 by 1 qualifies, 8 by 1 and 16 by 16 stay with the MCU. shape_ is tested
    // because the base step can succeed without setting it, and optimize_by_conv is asked last,
    // once the cheap tests hold.
    optimize_ = data_num > divisor_num && data_num >= 9 && shape_ && optimize_by_conv();
    if (optimize_) {
        need_expand_ = true;
        device_ = "cpu_npu_cpu";
    }
    return true;
}

// Takes the chain back once the dividend's CPU area is known, and returns the two steps around the
// division that are no longer wanted. Clearing optimize_ is what sends calc_common_addr back to
// the MCU path. An empty result means the chain stays or was never chosen.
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
    // The step behind was an alias of this division and may have aliases of its own. Both
    // directions must move: the list comes here, and every alias is pointed at this operator, or
    // it would go on referring to a step that is being handed back for removal.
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
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] " + type_ + " input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    // Zero bytes, because this step's result goes into the multiplier command of the division and
    // not into an output of its own.
    size_ = 0;
    return true;
}

bool OpsDiv_2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Div_2 input_ops error!");
    use_ref_ = false;
    // The step's value is its input's, the quotient, so it takes that shape and reserves no bytes
    // itself.
    alias_once(*this, *in[0]);
    shape_ = known_shape(*this, *in[0]);
    size_ = 0;
    return true;
}

bool OpsPow::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (in.size() < 2) fail("[ERROR] " + name_ + " " + input_count_error(*this, "Pow", 2, true));
    if (selects_) {
        // Here the second input is a condition, not an exponent. Shapes must be equal, with no
        // broadcast, and the checks on the exponent's value below are skipped.
        device_ = "cpu";
        shape_ = known_shape(*this, *in[0]);
        require(*this, known_shape(*this, *in[1]) == *shape_, "Select's power takes a condition of its base's shape");
        size_ = output_bytes(*this, *shape_);
        return true;
    }
    // The exponent must be known while compiling, since the checks below and the choice of fit
    // commands read its numbers. The base may still be a run-time value.
    if (!content_prepared_of(*in[1]))
        fail("[ERROR] " + name_ + " Pow input_ops error!: its exponent " + single_quoted(in[1]->name_) + RUN_TIME);
    const Dims& base = known_shape(*this, *in[0]);
    shape_ = broadcast_shape(base, known_shape(*this, *in[1]), broadcast_refusal(base, known_shape(*this, *in[1])));
    if (device_ == "npu")
        refuse_unfitted_power(name_, numbers_of(shown_value(*in[1]), name_));
    else if (!content_prepared_of(*in[0]))  // a run-time base: the MCU's power of the stored exponent
        refuse_fp16_moved_exponent(name_, numbers_of(shown_value(*in[1]), name_));
    // The fit commands read the base at the same element offsets as the output, so a smaller base
    // must first be brought to the output's shape. A base of [3] with exponents of [2, 3] needs
    // that step; a base of [2, 3] with a scalar exponent doesn't.
    if (*shape_ != base && device_ == "npu") need_expand_ = true;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsPow::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = inputs_at_least(*this, 2);
    family::keep_value(*this, binary_fold(BinaryFold::Pow, family::bulk_of(*this, *in[0]), known_shape(*this, *in[0]),
                            family::bulk_of(*this, *in[1]), known_shape(*this, *in[1])));
}

// Splices this step between the base `x` and the power `p`. Afterwards `p` reads this step in
// place of the base but still reads the exponent `y` directly, so `y` gains a consumer and keeps
// its old ones.
void OpsPow_1::insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) {
    if (input_ops.size() != 2 || output_ops.size() != 1) fail("[BUG] Pow insert op error!");
    Operator &x = *input_ops[0], &y = *input_ops[1], &p = *output_ops[0];
    input_links() = ir::links_to({input_ops.begin(), input_ops.end()});
    output_links() = ir::links_to({output_ops.begin(), output_ops.end()});
    // The link is replaced in place, so the base's other consumers and their order stay unchanged.
    for (ir::OpRef& link : x.output_links())
        if (link == &p) link = ir::OpRef(this);
    y.output_links().emplace_back(this);
    for (ir::OpRef& link : p.input_links())
        if (link == &x) link = ir::OpRef(this);
}

bool OpsPow_1::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    require(*this, in.size() == 2, "Pow_1 reads the base and the exponent");
    // The same broadcast as the power's own, so the power then sees a base that already has the
    // output's shape.
    shape_ = broadcast_shape(known_shape(*this, *in[0]), known_shape(*this, *in[1]),
                             broadcast_refusal(known_shape(*this, *in[0]), known_shape(*this, *in[1])));
    size_ = output_bytes(*this, *shape_);
    return true;
}

bool OpsLogicalNot::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    shape_ = known_shape(*this, *inputs_at_least(*this, 1)[0]);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsLogicalNot::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const ir::Bulk x = family::bulk_of(*this, *inputs_at_least(*this, 1)[0]);
    // The value is written straight into value_state here, so the prepared flag has to be set by
    // hand on the next line.
    ir::write_value_field(value_state, unary_fold(UnaryFold::LogicalNot, x));
    is_content_prepared_ = true;
}

// ---- the commands ----------------------------------------------------------------------

void OpsMcuTwoInputs::calc_common_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    require(*this, in.size() >= 2 && shape_.has_value(), "has no two shaped inputs");
    // The copies are sized by the output's shape and the float width, so shape_ must be settled
    // before this runs.
    const McuBroadcast b =
        mcu_broadcast(known_shape(*this, *in[0]), known_shape(*this, *in[1]), *shape_, float_size(*this));
    write_mcu_words(*this, need_append, b, *in[0], *in[1]);
}

void OpsDiv::zt_expand_ops() {
    // a quotient computed while compiling is stored as it is: no command form
    if (is_content_prepared_) {
        // Both flags must go: optimize_ would otherwise still select the multiplier or convolution
        // form.
        need_expand_ = false;
        optimize_ = false;
        return;
    }
    const InputList in = inputs_at_least(*this, 2);
    Operator& divisor = *in[1];
    // A single divisor can become one factor, so its reciprocal is enough; a larger divisor needs
    // the convolution step. Either one goes in front of the division, and OpsDiv_2 goes between
    // the division and its readers.
    const bool one = count_at_least_one(known_shape(*this, divisor)) == 1;
    family::expansion_step(*this, one ? "OpsDiv_1" : "OpsDivConv", {&divisor}, {this}, Position::Before);
    family::expansion_step(*this, "OpsDiv_2", {this}, outputs(), Position::After);
    need_expand_ = false;
}

int64_t OpsDiv::placed_size() { return optimize_ ? with_command_tail() : size_; }

void OpsDiv::calc_common_addr(bool need_append) {
    // Three forms meet here: the plain MCU division, the convolution for a divisor of several
    // elements, and the single multiplier below.
    if (!optimize_) return OpsMcuTwoInputs::calc_common_addr(need_append);
    const InputList in = inputs_at_least(*this, 2);
    if (count_at_least_one(known_shape(*this, *in[1])) != 1) {
        is_resident_ = true;
        return calc_by_conv(need_append);
    }
    const AddressTriple at = family::offsets_of(*this, 0);
    const int64_t n = count_at_least_one(own_shape(*this));
    // the step before writes the divisor's reciprocal over the factor 0.0 at run time
    CommandCursor cmds = family::cursor(*this, at.npu_offs, false);
    write_one_multiplier(cmds, family::place_of(*in[0]), fp16::from_float(0.0f), family::own_place(*this, at.cpu_offs), n);
    // Updated before the record and the booking, so both report the size that includes the tail.
    size_ = with_command_tail();
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common_offs);
}

// The caller's need_append is ignored: this command is always written as an appended one.
void OpsDiv_1::calc_common_addr(bool) { calc_mcu_addr(*this, true); }

void OpsDiv_1::set_next_exec_addr(Operator*, std::optional<int64_t>) { link_to_itself(*this); }

void OpsDiv_2::calc_common_addr(bool need_append) { calc_ref_mcu_addr(*this, need_append); }

void OpsPow::zt_expand_ops() {
    family::expansion_step(*this, "OpsPow_1", inputs_of(*this), {this}, Position::Before);
    need_expand_ = false;
}

void OpsPow::calc_common_addr(bool need_append) {
    if (device_ == "npu") return calc_pow_fit_addr(need_append);
    OpsMcuTwoInputs::calc_common_addr(need_append);
}

// Each run of one exponent value: its plan's first fit command into the output, and each
// further one into a scratch stretch of the common area, added to the output behind it.
void OpsPow::calc_pow_fit_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    Operator &base = *in[0], &exponent = *in[1];
    // The exponents are spread to the output's shape first, so a run is a stretch of output
    // elements. Exponents 2, 2, 2, 0.5 give a run of length 3 at 0 and one of length 1 at 3; with
    // 2-byte elements the second starts 6 bytes in.
    const std::vector<double> exponents = pow_exponents(name_, numbers_of(shown_value(exponent), name_),
                                                        known_shape(*this, exponent), *shape_);
    const std::vector<PowRun> runs = pow_runs(exponents);
    bool summed = false;
    // One run with several addends is enough to reserve scratch for the whole output. Runs use the
    // same byte offset there as in the output, so their parts don't overlap.
    for (const PowRun& run : runs) summed = summed || pow_addends(run.exponent).size() > 1;
    const int64_t element = float_size(*this);
    const int64_t scratch = summed ? checked_mul(count_at_least_one(*shape_), element) : 0;
    const AddressTriple at = family::offsets_of(*this, scratch);
    CommandCursor cmds = family::cursor(*this, at.npu_offs, need_append);
    for (const PowRun& run : runs) {
        const int64_t skip = checked_mul(run.start, element);
        const Place data{static_cast<uint32_t>(base.addr_para_.cpu_type), checked_add(base.addr_para_.cpu_offs, skip)};
        const Place out = family::own_place(*this, checked_add(at.cpu_offs, skip));
        const Place part{native::CPU_COMMON_ADDR, checked_add(at.common_offs, skip)};
        const std::vector<PowAddend>& addends = pow_addends(run.exponent);
        for (size_t k = 0; k < addends.size(); ++k) {
            const PowAddend& addend = addends[k];
            SeriesFit fit;
            fit.in = data;
            // The first addend lands in the output, and must, because later ones are added onto
            // it. Further addends reuse the one scratch part, so each has to be summed before the
            // next overwrites it.
            fit.out = k == 0 ? out : part;
            fit.in_count = fit.out_count = run.length;
            fit.type_id = static_cast<int32_t>(type_id_);
            fit.index = pow_addend_index(run.exponent, k);
            fit.carry_set = k > 0;  // the further addends of every exponent share their keys
            fit.use_limit = addend.use_limit;
            fit.rank = addend.rank;
            for (size_t i = 0; i < fit.span_codes.size(); ++i)
                fit.span_codes[i] = fp16::from_float(static_cast<float>(addend.span[i]));
            fit.coefficients = addend.coefficients;
            write_series_fit(cmds, fit);
            if (k > 0) write_addn_chain(cmds, {out, part}, out, run.length);
        }
    }
    // Without a summed run no scratch is held, and the record says so with -1.
    addr_para_.record(at.cpu_offs, summed ? at.common_offs : -1, at.npu_offs, size_, scratch, cmds.written());
    family::book(*this, size_, scratch, cmds.written(), at.common_offs);
}

void OpsPow_1::calc_common_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    const AddressTriple at = family::offsets_of(*this, 0);
    // The words are built directly from the inputs' own offsets, without mcu_words, and no scratch
    // is requested, hence the -1 and 0 in the record below.
    priv_attr_ = {BROADCAST_INPUT0, in[0]->addr_para_.cpu_offs, in[1]->addr_para_.cpu_offs};
    need_fw_ = true;
    const int32_t npu_size = family::write_mcu(*this, at.npu_offs, need_append, 0);
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, npu_size);
    family::book(*this, size_, 0, npu_size, at.common_offs);
}

void OpsLogicalNot::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

}  // namespace npu::firstgen
