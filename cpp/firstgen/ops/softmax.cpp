// The softmax family's hooks: the Softmax (its shape, its value of a known input, the
// series fit of e^x or the MCU's whole softmax) and its chain's steps (their shapes,
// expansions, row commands, MCU commands and the first MCU step's self-link), LogSoftmax,
// and the fused softmax-and-log operators (the maximum step's loop and its patched exit
// offset, the NPU step's scratch, the MCU variant). Plain C++ over the operator core.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "exec_state.hpp"
#include "fitting_tables.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_arith.hpp"
#include "ops_softmax.hpp"
#include "reduce_writes.hpp"
#include "softmax_plans.hpp"
#include "arith_writes.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {
namespace {

uint32_t area_of(const Operator& op) { return static_cast<uint32_t>(op.addr_para_.cpu_type); }

void keep_placement(Operator& op, const AddressTriple& at, int64_t cpu_size, int64_t common_offs, int64_t common_size,
                    int64_t npu_size) {
    op.addr_para_.record(at.cpu_offs, common_offs, at.npu_offs, cpu_size, common_size, npu_size);
    report_addr(op, cpu_size, common_size, npu_size, at.common_offs);
}

// The one input of a step, refused with `message` ("[BUG] ..." or "[ERROR] ...") by count.
Operator& one_input(Operator& op, const std::string& message) {
    const InputList in = inputs_of(op);
    if (static_cast<int64_t>(in.size()) != op.input_num_ || in.empty()) fail(message);
    return *in[0];
}

// The fused operators' "softmax_axis", an integer.
int64_t fused_axis_of(const Operator& op) {
    const ExtraValue* axis = op.extra_attr_.find("softmax_axis");
    if (!axis || !std::holds_alternative<int64_t>(*axis))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " softmax_axis must be an integer");
    return std::get<int64_t>(*axis);
}

// The fused shape steps' axis: -1 becomes the last; any other than the last is refused.
void settle_axis(Operator& op, int64_t rank) {
    op.extra_attr_.set("softmax_axis", softmax::fused_axis(fused_axis_of(op), rank, op.name_));
}

// The fused NPU step's and MCU variant's shape step (x's shape), with its input count's
// message.
bool fused_full_shape(Operator& op, const char* what) {
    if (input_not_executed(op)) return true;
    if (!inputs_shaped(op)) return false;
    const InputList in = inputs_of(op);
    require(op, static_cast<int64_t>(in.size()) == op.input_num_, std::string(what) + " input_ops error!");
    op.shape_ = known_shape(op, *in[0]);
    op.size_ = output_bytes(op, *op.shape_);
    settle_axis(op, static_cast<int64_t>(op.shape_->size()));
    return true;
}

// log(softmax(x)) of the known x along its last axis: the softmax in doubles, then its
// logarithm (a zero softmax element gives minus infinity, unclamped).
void fold_log_of_softmax(Operator& op) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    Operator& x = *inputs_of(op).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(op, x), op.name_);
    std::vector<double> values = softmax::softmax_values(numbers_of(shown_value(x), x.name_), rows, false);
    for (double& v : values) v = std::log(v);
    ir::write_value_field(op.value_state, kept_form(ir::Bulk(std::move(values))));
    op.is_content_prepared_ = true;
}

}  // namespace

void expand_softmax_chain(Operator& op, const char* next_class) {
    const ir::OpRef made = op_services().make_operator(next_class, op);
    init_in_graph(firstgen_operator(*made), {&op}, op.outputs(), &op, Position::After);
    op.need_expand_ = false;
}

// ---- the Softmax ----------------------------------------------------------------------------

void init_softmax_fields(OpsSoftmax& op) {
    op.extra_attr_.set("axis", int64_t{-1});
    op.need_expand_ = op.device_ == "npu";
}

bool OpsSoftmax::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    require(*this, static_cast<int64_t>(in.size()) == input_num_, "Softmax input_ops error!");
    // an input without elements has no row to normalise (the division step would be left
    // without a command to publish): refused here, naming the node
    shape_ = softmax::chain_shapes(known_shape(*this, *in[0]), name_).softmax;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSoftmax::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& x = *inputs_of(*this).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, x), name_);
    ir::write_value_field(value_state, kept_form(ir::Bulk(softmax::softmax_values(numbers_of(shown_value(x), x.name_), rows, false))));
    is_content_prepared_ = true;
}

// The row maxima ahead of the exponentials: the fused log path's maximum step, placed
// right before the Softmax and read by it as its second input, finds each row's maximum
// at run time and puts it into the Softmax's shift commands, where its loop leaves off;
// then the chain's next step. The shift's scalar subtraction is a command of the NRE
// variant alone, and the MCU fills no other command with the maxima: under MPW the Softmax
// of run-time data is refused here, with the two ways round.
void OpsSoftmax::zt_expand_ops() {
    const InputList in = inputs_of(*this);
    if (!is_content_prepared_ && in.size() == 1) {
        if (!parts_of(*this).settings().nre)
            fail("[ERROR] " + name_ + " Softmax of run-time data with ACT_FUNC_USE_NPU true and NRE false: its NPU "
                 "form shifts each row by its maximum, which only the NRE native library can; compile it with "
                 "ACT_FUNC_USE_NPU false (on the MCU) or with NRE true");
        Operator& x = *in[0];
        const ir::OpRef made = op_services().make_softmax_step("OpsSoftmaxAndLogBefore", name_ + "(row max)", -1);
        Operator& maxima = firstgen_operator(*made);
        maxima.exe_info_ = exe_info_of_wired_inputs(exe_infos({&x}));
        maxima.place_in_order(this, Position::Before);
        maxima.input_links() = {ir::OpRef(&x)};
        maxima.output_links() = {ir::OpRef(this)};
        x.output_links().emplace_back(&maxima);
        input_links().emplace_back(&maxima);
        input_num_ = 2;
        maxima.gen_shape();
    }
    expand_softmax_chain(*this, "OpsSoftmaxSum");
}

// The NPU form: e^x by its fit; behind a maximum step, each row first less its maximum
// (a shift command per row, its scalar the maximum step's), in the Softmax's own output,
// then e^(x - max) over it, so that no sum of exponentials leaves fp16's range.
void OpsSoftmax::calc_common_addr(bool need_append) {
    if (device_ != "npu") return calc_mcu_addr(*this, need_append);
    const InputList in = inputs_of(*this);
    if (in.size() < 2) return calc_fit_addr(need_append);
    require(*this, shape_.has_value(), "Softmax has no shape yet");
    Operator& x = *in[0];
    const AddressTriple at = address_of(*this, 0);
    const softmax::Rows rows = softmax::rows_of(*shape_, name_);
    CommandCursor cmds(parts_of(*this).writer(), at.npu_offs, need_append ? 1 : 0, &tail_cmd_offset_);
    write_row_commands(cmds, softmax::row_shifts(rows, x.addr_para_.cpu_offs, at.cpu_offs, float_size(*this), need_append),
                       RowOp::SubScalar, area_of(x), area_of(*this), 0.0f);
    const Place own{area_of(*this), at.cpu_offs};
    write_series_fit(cmds, fit_request(own, count_at_least_one(*shape_), at.cpu_offs));
    keep_placement(*this, at, size_, -1, 0, cmds.written());
}

// ---- the chain's steps ------------------------------------------------------------------

bool OpsSoftmaxSum::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    Operator& e = one_input(*this, "[BUG] SoftmaxSum input_ops error!");
    shape_ = softmax::chain_shapes(known_shape(*this, e), name_).sum;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSoftmaxSum::zt_expand_ops() { expand_softmax_chain(*this, "OpsSoftmaxMcu"); }

void OpsSoftmaxSum::calc_common_addr(bool) {
    const AddressTriple at = address_of(*this, 0);
    Operator& e = one_input(*this, "[BUG] SoftmaxSum input_ops error!");
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, e), name_);
    CommandCursor cmds(parts_of(*this).writer(), at.npu_offs, 1, &tail_cmd_offset_);
    write_row_commands(cmds, softmax::row_sums(rows, e.addr_para_.cpu_offs, at.cpu_offs, float_size(*this)),
                       RowOp::SumAll, area_of(e), area_of(*this), 1.0f);
    keep_placement(*this, at, size_, -1, 0, cmds.written());
}

bool OpsSoftmaxMcu::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    Operator& sums = one_input(*this, "[BUG] SoftmaxMcu input_ops error!");
    shape_ = known_shape(*this, sums);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSoftmaxMcu::zt_expand_ops() { expand_softmax_chain(*this, "OpsSoftmaxDiv"); }

void OpsSoftmaxMcu::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

void OpsSoftmaxMcu::set_next_exec_addr(Operator*, std::optional<int64_t>) { link_to_itself(*this); }

namespace {

// The Softmax whose exponentials the division step divides: back through the first MCU
// step and the row sums.
Operator& exponentials_of(Operator& div) {
    Operator* at = &div;
    for (int step = 0; step < 3; ++step) {
        const InputList in = inputs_of(*at);
        if (in.empty()) fail("[BUG] " + div.name_ + " SoftmaxDiv does not follow a Softmax chain");
        at = in[0];
    }
    return *at;
}

}  // namespace

bool OpsSoftmaxDiv::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    one_input(*this, "[BUG] SoftmaxDiv input_ops error!");
    shape_ = softmax::chain_shapes(known_shape(*this, exponentials_of(*this)), name_).div;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSoftmaxDiv::zt_expand_ops() { expand_softmax_chain(*this, "OpsSoftmaxMcu2"); }

void OpsSoftmaxDiv::calc_common_addr(bool) {
    const AddressTriple at = address_of(*this, 0);
    Operator& e = exponentials_of(*this);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, e), name_);
    CommandCursor cmds(parts_of(*this).writer(), at.npu_offs, 0, &tail_cmd_offset_);
    // every row's command the same size: the first MCU step finds row i's at i times it
    const int32_t one_row = write_row_commands(
        cmds, softmax::row_divisions(rows, e.addr_para_.cpu_offs, at.cpu_offs, float_size(*this)), RowOp::DivScalar,
        area_of(e), area_of(*this), 1.0f);
    priv_attr_ = {one_row};
    keep_placement(*this, at, size_, -1, 0, cmds.written());
}

bool OpsSoftmaxMcu2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    Operator& div = one_input(*this, "[BUG] SoftmaxMcu2 input_ops error!");
    use_ref_ = true;
    alias_once(*this, div);
    shape_ = known_shape(*this, div);
    size_ = 0;
    return true;
}

void OpsSoftmaxMcu2::calc_common_addr(bool need_append) {
    calc_ref_mcu_addr(*this, need_append);
    // its readers find the data where the divisions wrote it
    if (const Operator* div = ref_op()) addr_para_.set_cpu_type(div->addr_para_.cpu_type);
}

// ---- LogSoftmax --------------------------------------------------------------------------

bool OpsLogSoftmax::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    require(*this, static_cast<int64_t>(in.size()) == input_num_, "LogSoftmax input_ops error!");
    shape_ = known_shape(*this, *in[0]);
    size_ = output_bytes(*this, *shape_);
    return true;
}

// TensorFlow's log-softmax of the known input along its last axis, in doubles.
void OpsLogSoftmax::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& x = *inputs_of(*this).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, x), name_);
    ir::write_value_field(value_state, kept_form(ir::Bulk(softmax::softmax_values(numbers_of(shown_value(x), x.name_), rows, true))));
    is_content_prepared_ = true;
}

void OpsLogSoftmax::calc_common_addr(bool) {
    fail("[ERROR] " + name_ + " LogSoftmax is computed while compiling only: its input must be known while compiling; "
         "with NRE true and NPU_UNIT \"NPU64\" (Config.NRE, Config.NPU_UNIT) its rule computes a LogSoftmax of "
         "run-time data");
}

// ---- the fused softmax-and-log operators --------------------------------------------------

int64_t softmax_limit_word(HardwareFloat type) {
    const float limit = static_cast<float>(SOFTMAX_UP_LIMIT - 1.0);
    if (type == HardwareFloat::Fp16Codes) return fp16::from_float(limit);
    if (type == HardwareFloat::Float32) return fp16::float_bits(limit);
    fail("[ERROR] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float");
}

bool OpsSoftmaxAndLogBefore::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    require(*this, static_cast<int64_t>(in.size()) == input_num_, "SoftmaxAndLogBefore input_ops error!");
    const Dims& x = known_shape(*this, *in[0]);
    const int64_t axis = softmax::fused_axis(fused_axis_of(*this), static_cast<int64_t>(x.size()), name_);
    extra_attr_.set("softmax_axis", axis);
    shape_ = Dims(x.begin(), x.begin() + axis);
    size_ = output_bytes(*this, *shape_);
    return true;
}

// The row maxima are known only at run time: nothing is computed here.
void OpsSoftmaxAndLogBefore::prepare_content() {}

void OpsSoftmaxAndLogBefore::calc_common_addr(bool need_append) {
    const AddressTriple at = address_of(*this, 0);
    Operator& x = *inputs_of(*this).at(0);
    const softmax::Rows rows = softmax::rows_of(known_shape(*this, x), name_);
    const native::NativeWriter& w = parts_of(*this).writer();
    CommandCursor cmds(w, at.npu_offs, need_append ? 1 : 0, &tail_cmd_offset_);
    write_row_commands(cmds,
                       softmax::row_maxima(rows, x.addr_para_.cpu_offs, at.cpu_offs, float_size(*this), need_append),
                       RowOp::OneMax, area_of(x), area_of(*this), 0.0f);
    const int64_t maxima_bytes = cmds.written();
    const int32_t cmd_num = w.down_sample_cmd_num(native_int(rows.length, "row length"));
    priv_attr_ = {fused_axis_of(*this), softmax_limit_word(parts_of(*this).settings().hardware_float), maxima_bytes,
                  cmd_num, 0};
    need_fw_ = true;
    native::CmdContent content = cmds.next();
    cmds.wrote(w.mcu(static_cast<uint32_t>(type_id_), content, 0));
    keep_placement(*this, at, checked_mul(rows.count, float_size(*this)), -1, 0, cmds.written());
}

void OpsSoftmaxAndLogBefore::set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) {
    if (tail_cmd_offset_ == -1) return;
    link_to_itself(*this);
    exit_loop_offset_ = next_addr ? *next_addr : next_op ? next_op->addr_para_.npu_offs : -1;
}

void OpsSoftmaxAndLogBefore::fill_vacancy_data(bool) {
    if (!exit_loop_offset_)
        fail("[BUG] " + name_ + " SoftmaxAndLogBefore fills its exit offset before its commands are linked");
    const int32_t exit = native_int(*exit_loop_offset_, "exit offset");
    priv_attr_ = {exit};
    // the fifth attribute word, 16 bytes into the record's attributes
    vacancy_data_.op_attr_offset = vacancy_info_.op_attr_offset + 16;
    std::memset(vacancy_data_.op_attr, 0, sizeof vacancy_data_.op_attr);
    vacancy_data_.op_attr[0] = exit;
    vacancy_data_.op_attr_size = 4;
    fill_vacancy_data_of(*this, true);
}

bool OpsSoftmaxAndLog::gen_shape() { return fused_full_shape(*this, "SoftmaxAndLog"); }

// The maximum step never knows its content, so this step has no value while compiling.
void OpsSoftmaxAndLog::prepare_content() { fold_log_of_softmax(*this); }

void OpsSoftmaxAndLog::calc_common_addr(bool) {
    const AddressTriple first = resident_address_of(*this, 0);
    const InputList in = inputs_of(*this);
    require(*this, !in.empty() && shape_.has_value(), "SoftmaxAndLog has no shaped input");
    Operator& x = *in[0];
    const softmax::FusedLayout l = softmax::fused_layout(*shape_, fused_axis_of(*this), x.addr_para_.cpu_offs,
                                                         first.common_offs, float_size(*this), name_);
    const native::NativeWriter& w = parts_of(*this).writer();
    CommandCursor cmds(w, first.npu_offs, 1, &tail_cmd_offset_);
    write_row_commands(cmds, l.shifts, RowOp::SubScalar, area_of(x), native::CPU_COMMON_ADDR, 0.0f);
    const FittingParams& fit_record = softmax_and_log_fit();
    SeriesFit fit;
    fit.in = {native::CPU_COMMON_ADDR, l.exp_in};
    fit.out = {native::CPU_COMMON_ADDR, l.exp_out};
    fit.in_count = fit.out_count = l.elements;
    fit.type_id = static_cast<int32_t>(type_id_);
    fit.index = 1.0f;
    for (size_t i = 0; i < fit.span_codes.size(); ++i)
        fit.span_codes[i] = fp16::from_float(static_cast<float>(fit_record.span[i].value));
    fit.coefficients = fit_coefficients(fit_record);
    fit.rank = fit_record.para_len;
    fit.use_limit = use_limit_of(fit_record);
    fit.squarings = fit_record.squarings;
    write_series_fit(cmds, fit);
    native::CmdMatrix mean_in{native::CPU_COMMON_ADDR, native_int(l.mean_in, "mean input"),
                              native_int(l.mean_in_rows, "matrix rows"), native_int(l.mean_in_cols, "matrix columns"),
                              nullptr};
    native::CmdMatrix mean_out{native::CPU_COMMON_ADDR, native_int(l.mean_out, "mean output"),
                               native_int(l.mean_out_rows, "matrix rows"),
                               native_int(l.mean_out_cols, "matrix columns"), nullptr};
    native::CmdContent at_mean = cmds.next();
    cmds.wrote(w.mean(mean_in, mean_out, at_mean));
    priv_attr_.assign(l.priv_attr.begin(), l.priv_attr.end());
    // the output behind the scratch when it lies in the common area
    const AddressTriple placed = resident_address_of(*this, l.common_size);
    need_fw_ = true;
    native::CmdContent at_mcu = cmds.next();
    cmds.wrote(w.mcu(static_cast<uint32_t>(type_id_), at_mcu, 0));
    addr_para_.record(placed.cpu_offs, first.common_offs, first.npu_offs, size_, l.common_size, cmds.written());
    report_addr(*this, size_, l.common_size, cmds.written(), first.common_offs);
}

bool OpsSoftmaxAndLogMcu::gen_shape() { return fused_full_shape(*this, "SoftmaxAndLogMcu"); }

void OpsSoftmaxAndLogMcu::prepare_content() { fold_log_of_softmax(*this); }

void OpsSoftmaxAndLogMcu::calc_common_addr(bool need_append) {
    priv_attr_ = {static_cast<int64_t>(SOFTMAX_AND_LOG_BIAS)};
    calc_mcu_addr(*this, need_append);
}

}  // namespace npu::firstgen
