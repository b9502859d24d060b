// The series-fitted family's hooks: the one-input operators' shape step, the compile-time
// values of the activations and the unary math (value_folds; Exp and Selu by the
// compiler's own evaluator), the fit command and the MCU form of the fitted classes, Log's
// expansion and post-step (on the NPU its fit is joined by the fits below and above its
// span, the three added), and the commands of Square, Neg and Reciprocal.
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "common/fp16.hpp"
#include "common/number_text.hpp"
#include "common/shape_math.hpp"
#include "family_values.hpp"
#include "family_writes.hpp"
#include "ir/constant_eval.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "ir/value_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_series.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

// The data input's value, seen in its shape (the activations reshape and flatten).
ir::Bulk series_shaped_value(Operator& op) {
    Operator& data = *inputs_at_least(op, 1)[0];
    const auto& shape = shown_shape(data);
    require(op, shape.has_value(), "input " + data.name_ + " has no shape yet");
    return in_shape(family::bulk_of(op, data), *shape);
}

void series_keep_as_is(Operator& op, ir::Bulk value) {
    ir::write_value_field(op.value_state, kept_form(value));
    op.is_content_prepared_ = true;
}

// A one-input fold of the data input once every input is known.
void series_fold_one(Operator& op, UnaryFold fold, bool flatten) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    const ir::Bulk x = flatten ? series_shaped_value(op) : family::bulk_of(op, *inputs_at_least(op, 1)[0]);
    const ir::Bulk y = unary_fold(fold, x);
    series_keep_as_is(op, flatten ? flat(y) : y);
}

// The value of the node's own kind over the data input once it is known, by the compiler's
// own evaluator (TensorFlow's semantics; its refusal names the node).
void fold_by_evaluator(Operator& op) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    const ir::Bulk x = series_shaped_value(op);
    try {
        series_keep_as_is(op, flat(ir::constant_eval::evaluate(op.type_, {}, {x})));
    } catch (const ir::constant_eval::ConstantRefused& e) {
        fail("[ERROR] " + op.name_ + " " + op.type_ + " of a constant cannot be computed while compiling: " + e.what());
    }
}

// A fit written beside an operator's own and added to it: its record and its set's index.
struct BesideFit {
    const FittingParams* record;
    float index;
};

std::vector<BesideFit> fits_beside(const std::string& type) {
    if (type == "Log")
        return {{&fitting_for(log_outer_fits(), "LogBelow"), LOG_BELOW_INDEX},
                {&fitting_for(log_outer_fits(), "LogAbove"), LOG_ABOVE_INDEX}};
    if (type == "Sigmoid") return {{&sigmoid_below_fit(), SIGMOID_BELOW_INDEX}};
    return {};
}

bool always_fitted(const std::string& type) { return type == "Exp" || type == "Relu6" || type == "Selu"; }

// The fitted functions the NPU cannot give over every fp16 input: the logarithm's fits
// give no -inf at 0, no NaN below it and no +inf at +inf, the square root's (its NPU form
// under NPU32) no NaN below 0 and, held at its span's end, stays at sqrt(100) (NRE) or
// sqrt(1000) (MPW) above it, and is 12.7 % off inside [1, 1000] in the MPW variant's seven
// coefficients. Their node is refused, naming the way round: the MCU computes both.
void refuse_unheld_fit(const OpsMaclaurinSeries& op, const FittingParams& record) {
    const std::string span = "[" + host_float_text(record.span.front().value) + ", " +
                             host_float_text(record.span.back().value) + "]";
    if (op.type_ == "Log")
        fail("[ERROR] " + op.name_ + " Log on the NPU is a series fit over " + span +
             " (with its fits below and above it, the positive fp16 values), which gives no -inf at 0, no NaN below "
             "0 and no +inf at +inf; with ACT_FUNC_USE_NPU: false the MCU computes it");
    if (op.type_ == "Sqrt")
        fail("[ERROR] " + op.name_ + " Sqrt on the NPU (NPU_UNIT: " + op.npu_unit_ + ") is a series fit over " + span +
             ", held at its ends outside it, which gives no NaN below 0 and misses the square root above " +
             host_float_text(record.span.back().value) +
             "; with ACT_FUNC_USE_NPU: false (or NPU_UNIT: NPU64) the MCU computes it");
}

}  // namespace

bool unary_shape(Operator& op, bool at_least) {
    if (input_not_executed(op)) return true;
    if (!inputs_shaped(op)) return false;
    const InputList in = inputs_at_least(op, 1);
    const int64_t n = static_cast<int64_t>(in.size());
    if (at_least ? n < op.input_num_ : n != op.input_num_)
        fail("[ERROR] " + op.name_ + " " + input_count_error(op, op.type_, static_cast<size_t>(op.input_num_), at_least));
    op.shape_ = *shown_shape(*in[0]);
    op.size_ = output_bytes(op, *op.shape_);
    return true;
}

bool OpsLogUpdate::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] LogUpdate input_ops error!");
    use_ref_ = false;
    alias_once(*this, *in[0]);
    shape_ = *shown_shape(*in[0]);
    size_ = output_bytes(*this, *shape_);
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
    Operator& data = *inputs_at_least(*this, 1)[0];
    if (!content_prepared_of(data)) return;
    series_keep_as_is(*this, unary_fold(UnaryFold::Reciprocal, family::bulk_of(*this, data)));
}


void OpsMaclaurinSeries::prepare_content() {
    if (type_ == "Exp" || type_ == "Selu") return fold_by_evaluator(*this);
    if (type_ == "Sigmoid") return series_fold_one(*this, UnaryFold::Sigmoid, true);
    if (type_ == "Tanh") return series_fold_one(*this, UnaryFold::Tanh, true);
    if (type_ == "Relu") return series_fold_one(*this, UnaryFold::Relu, true);
    if (type_ == "Relu6") return series_fold_one(*this, UnaryFold::Relu6, true);
    if (type_ == "Abs") return series_fold_one(*this, UnaryFold::Abs, true);
    if (type_ == "Sqrt") return series_fold_one(*this, UnaryFold::Sqrt, false);
    if (type_ == "Rsqrt") return series_fold_one(*this, UnaryFold::Rsqrt, false);
}
// ---- the commands ----------------------------------------------------------------------

void OpsMaclaurinSeries::calc_common_addr(bool need_append) {
    if (always_fitted(type_)) return calc_fit_addr(need_append);
    const bool mcu_first = type_ == "Rsqrt" || type_ == "Sqrt";
    if (device_ == "npu" && (type_ == "Log" || type_ == "Sqrt")) refuse_unheld_fit(*this, fitting_for(table(), type_));
    if (mcu_first) return device_ == "cpu" ? calc_mcu_addr(*this, need_append) : calc_fit_addr(need_append);
    if (device_ == "npu") return calc_fit_addr(need_append);
    if (device_ == "cpu") calc_mcu_addr(*this, need_append);
}

SeriesFit OpsMaclaurinSeries::fit_request(Place in, int64_t in_count, int64_t cpu_offs) const {
    return fit_request_of(fitting_for(table(), type_), 1.0f, in, in_count, family::own_place(*this, cpu_offs));
}

SeriesFit OpsMaclaurinSeries::fit_request_of(const FittingParams& record, float index, Place in, int64_t in_count,
                                             Place out) const {
    SeriesFit fit;
    fit.in = in;
    fit.out = out;
    fit.in_count = in_count;
    fit.out_count = count_at_least_one(*shape_);
    fit.type_id = static_cast<int32_t>(type_id_);
    fit.index = index;
    for (size_t i = 0; i < fit.span_codes.size(); ++i)
        fit.span_codes[i] = fp16::from_float(static_cast<float>(record.span[i].value));
    fit.coefficients = fit_coefficients(record);
    fit.rank = record.para_len;
    fit.use_limit = use_limit_of(record);
    fit.squarings = record.squarings;
    return fit;
}

void OpsMaclaurinSeries::calc_fit_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    require(*this, !in.empty() && shape_.has_value(), "has no shaped data input");
    const auto& in_shape = shown_shape(*in[0]);
    require(*this, in_shape.has_value(), "input " + in[0]->name_ + " has no shape yet");
    // the fits beside the operator's own (the logarithm's below and above its span, the
    // sigmoid's below -8) write into scratch stretches of the common area, one each, then
    // all are added into the output
    const std::vector<BesideFit> beside = fits_beside(type_);
    const int64_t count = count_at_least_one(*shape_);
    const int64_t stretch = checked_mul(count, float_size(*this));
    const int64_t scratch = checked_mul(stretch, static_cast<int64_t>(beside.size()));
    const AddressTriple at = family::offsets_of(*this, scratch);
    const Place data = family::place_of(*in[0]);
    const int64_t in_count = count_at_least_one(*in_shape);
    const SeriesFit fit = fit_request(data, in_count, at.cpu_offs);
    CommandCursor cmds = family::cursor(*this, at.npu_offs, need_append);
    write_series_fit(cmds, fit);
    if (!beside.empty()) {
        std::vector<Place> addends{fit.out};
        for (size_t k = 0; k < beside.size(); ++k) {
            const Place at_k{native::CPU_COMMON_ADDR, checked_add(at.common_offs, checked_mul(stretch, static_cast<int64_t>(k)))};
            write_series_fit(cmds, fit_request_of(*beside[k].record, beside[k].index, data, in_count, at_k));
            addends.push_back(at_k);
        }
        write_addn_chain(cmds, addends, fit.out, count);
    }
    addr_para_.record(at.cpu_offs, beside.empty() ? -1 : at.common_offs, at.npu_offs, size_, scratch, cmds.written());
    family::book(*this, size_, scratch, cmds.written(), at.common_offs);
}

void OpsLog::zt_expand_ops() {
    family::expansion_step(*this, "OpsLogUpdate", {this}, outputs(), Position::After);
    need_expand_ = false;
}

void OpsLogUpdate::calc_common_addr(bool need_append) {
    const AddressTriple at = family::offsets_of(*this);
    need_fw_ = true;
    const int32_t npu_size = family::write_mcu(*this, at.npu_offs, need_append, 0);
    const Operator* log = ref_op();
    require(*this, log != nullptr, "LogUpdate aliases no Log");
    const AddrPara& data = log->addr_para_;
    addr_para_.record(data.cpu_offs, -1, at.npu_offs, data.cpu_size, 0, npu_size);
    // the step works in the Log's own output, whose bytes the Log counted: only its command's
    family::book(*this, 0, 0, npu_size, -1);
    addr_para_.set_cpu_type(data.cpu_type);
}

void OpsSquare::calc_common_addr(bool need_append) {
    if (device_ != "npu" || !parts_of(*this).settings().nre) return calc_mcu_addr(*this, need_append);
    const AddressTriple at = family::offsets_of(*this);
    Operator& data = *inputs_at_least(*this, 1)[0];
    const int64_t n = count_at_least_one(own_shape(*this));
    native::CmdVector in{static_cast<uint32_t>(data.addr_para_.cpu_type), static_cast<int32_t>(data.addr_para_.cpu_offs),
                         static_cast<uint32_t>(n), nullptr};
    native::CmdVector out{static_cast<uint32_t>(addr_para_.cpu_type), static_cast<int32_t>(at.cpu_offs),
                          static_cast<uint32_t>(n), nullptr};
    native::CmdContent content{static_cast<int32_t>(at.npu_offs), need_append ? 1 : 0, &tail_cmd_offset_};
    const int32_t npu_size = parts_of(*this).writer().square(in, out, content);
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, npu_size);
    family::book(*this, size_, 0, npu_size, at.common_offs);
}

void OpsNeg::calc_common_addr(bool need_append) {
    const int64_t n = count_at_least_one(own_shape(*this));
    Operator& data = *inputs_at_least(*this, 1)[0];
    // small tensors, and a model input or output, go to the MCU
    if (n < 9 || data.addr_para_.cpu_type == native::CPU_IN_ADDR || addr_para_.cpu_type == native::CPU_OUT_ADDR) {
        device_ = "cpu";
        return calc_mcu_addr(*this, need_append);
    }
    device_ = "npu";
    const AddressTriple at = family::offsets_of(*this);
    CommandCursor cmds = family::cursor(*this, at.npu_offs, false);
    write_one_multiplier(cmds, family::place_of(data), fp16::from_float(-1.0f), family::own_place(*this, at.cpu_offs), n);
    size_ = checked_add(size_, checked_mul(64, float_size(*this)));
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common_offs);
}

void OpsReciprocal::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

}  // namespace npu::firstgen
