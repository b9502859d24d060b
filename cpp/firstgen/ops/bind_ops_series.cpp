// The series-fitted family's hooks: the one-input shape step, the compile-time values
// (numpy's and TensorFlow's functions, value_folds and evaluate_apart), the fit command
// and the MCU form of the fitted classes, Log's post-step, and Square, Neg and Reciprocal.
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "bind_family_support.hpp"
#include "bind_source_families.hpp"
#include "bind_tf_values.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "op_protocol.hpp"
#include "ops_arith.hpp"
#include "ops_inputs.hpp"
#include "ops_series.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

void book_without_scratch(Operator& op, int64_t cpu_size, int64_t npu_size, int64_t common_offs) {
    family::book(op, cpu_size, 0, npu_size, common_offs);
}

// TensorFlow's value of `function` (a name under tf or tf.nn) over the data input, in a
// graph of its own.
void fold_by_tensorflow(Operator& op, const char* module, const char* function) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    Operator& data = *inputs_of(op)[0];
    const auto& shape = shown_shape(data);
    require(op, shape.has_value(), "input " + data.name_ + " has no shape yet");
    py::object x = as_array(shown_value(data), *shape);
    py::object out = evaluate_apart([&](py::object tf) {
        py::object where = *module ? tf.attr(module) : tf;
        return where.attr(function)(tf.attr("constant")(x));
    });
    op.value_state.value = flat_value(out);
    op.is_content_prepared_ = true;
}

}  // namespace

void fold_with_tensorflow(Operator& op) {
    if (op.type_ == "Exp") return fold_by_tensorflow(op, "", "exp");
    if (op.type_ == "Selu") return fold_by_tensorflow(op, "nn", "selu");
    fail("[BUG] " + op.name_ + " " + op.type_ + " is not folded by TensorFlow");
}

namespace {

bool always_fitted(const std::string& type) { return type == "Exp" || type == "Relu6" || type == "Selu"; }

}  // namespace

// ---- the fitted classes ----------------------------------------------------------------

void OpsMaclaurinSeries::calc_common_addr(bool need_append) {
    if (always_fitted(type_)) return calc_fit_addr(need_append);
    const bool mcu_first = type_ == "Rsqrt" || type_ == "Sqrt";
    if (mcu_first) return device_ == "cpu" ? calc_mcu_addr(*this, need_append) : calc_fit_addr(need_append);
    if (device_ == "npu") return calc_fit_addr(need_append);
    if (device_ == "cpu") calc_mcu_addr(*this, need_append);
}

void OpsMaclaurinSeries::calc_fit_addr(bool need_append) {
    const family::Offsets at = family::offsets_of(*this);
    const FittingParams& record = fitting_for(table(), type_);
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, !in.empty() && shape_.has_value(), "has no shaped data input");
    const auto& in_shape = shown_shape(*in[0]);
    require(*this, in_shape.has_value(), "input " + in[0]->name_ + " has no shape yet");
    SeriesFit fit;
    fit.in = family::place_of(*in[0]);
    fit.out = {static_cast<uint32_t>(addr_para_.cpu_type), at.cpu};
    fit.in_count = shape_count(*in_shape);
    fit.out_count = shape_count(*shape_);
    fit.type_id = static_cast<int32_t>(type_id_);
    fit.index = 1.0f;
    for (size_t i = 0; i < fit.span_codes.size(); ++i)
        fit.span_codes[i] = fp16::from_float(static_cast<float>(record.span[i].value));
    fit.coefficients = fit_coefficients(record);
    fit.rank = record.para_len;
    fit.use_limit = record.name == "Softmax" ? 1 : 0;
    CommandCursor cmds(native::native_writer(), at.npu, need_append ? 1 : 0, &tail_cmd_offset_);
    write_series_fit(cmds, fit);
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    book_without_scratch(*this, size_, cmds.written(), at.common);
}

void OpsLog::zt_expand_ops() {
    family::expansion_step(*this, "OpsLogUpdate", {this}, outputs(), "AFTER", host_attrs(*this));
    need_expand_ = false;
}

void OpsLogUpdate::calc_common_addr(bool need_append) {
    const family::Offsets at = family::offsets_of(*this);
    need_fw_ = true;
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().mcu(static_cast<uint32_t>(type_id_), content, 0);
    const Operator* log = ref_op();
    require(*this, log != nullptr, "LogUpdate aliases no Log");
    const AddrPara& data = log->addr_para_;
    addr_para_.record(data.cpu_offs, -1, at.npu, data.cpu_size, 0, npu_size);
    set_addr(*this, py::int_(data.cpu_size), py::int_(0), py::int_(npu_size), py::int_(-1));
    addr_para_.set_cpu_type(data.cpu_type);
}

// ---- Square, Neg, Reciprocal -----------------------------------------------------------

void OpsSquare::calc_common_addr(bool need_append) {
    if (device_ != "npu" || !step_settings().nre) return calc_mcu_addr(*this, need_append);
    const family::Offsets at = family::offsets_of(*this);
    Operator& data = *inputs_of(*this)[0];
    const int64_t n = shape_count(*shape_);
    native::CmdVector in{static_cast<uint32_t>(data.addr_para_.cpu_type), static_cast<int32_t>(data.addr_para_.cpu_offs),
                         static_cast<uint32_t>(n), nullptr};
    native::CmdVector out{static_cast<uint32_t>(addr_para_.cpu_type), static_cast<int32_t>(at.cpu),
                          static_cast<uint32_t>(n), nullptr};
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().square(in, out, content);
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, npu_size);
    book_without_scratch(*this, size_, npu_size, at.common);
}

void OpsNeg::calc_common_addr(bool need_append) {
    const int64_t n = shape_count(*shape_);
    Operator& data = *inputs_of(*this)[0];
    // small tensors, and a model input or output, go to the MCU
    if (n < 9 || data.addr_para_.cpu_type == native::CPU_IN_ADDR || addr_para_.cpu_type == native::CPU_OUT_ADDR) {
        device_ = "cpu";
        return calc_mcu_addr(*this, need_append);
    }
    device_ = "npu";
    const family::Offsets at = family::offsets_of(*this);
    CommandCursor cmds(native::native_writer(), at.npu, 0, &tail_cmd_offset_);
    write_one_multiplier(cmds, family::place_of(data), fp16::from_float(-1.0f),
                         Place{static_cast<uint32_t>(addr_para_.cpu_type), at.cpu}, n);
    size_ = checked_add(size_, checked_mul(64, float_size()));
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    book_without_scratch(*this, size_, cmds.written(), at.common);
}

void OpsReciprocal::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

// ---- construction and host members -----------------------------------------------------

void set_series_fields(py::handle, Operator& op) {
    const bool series = dynamic_cast<OpsMaclaurinSeries*>(&op) != nullptr;
    if (series || dynamic_cast<OpsSquare*>(&op) || dynamic_cast<OpsNeg*>(&op) || dynamic_cast<OpsReciprocal*>(&op))
        op.is_resident_ = false;
    if (series) {
        const CompileSettings settings = step_settings();
        static_cast<OpsMaclaurinSeries&>(op).nre_table_ = settings.nre;
        // rule C: a Log on the NPU outside the NRE variant gets its MCU post-step
        if (op.type_ == "Log") op.need_expand_ = op.device_ == "npu" && !settings.nre;
    }
    if (dynamic_cast<OpsLogUpdate*>(&op)) op.need_expand_ = false;
}

void bind_series_members(py::module_& m) {
    def_host_property(m.attr("OpsLogUpdate"), "size", [](OpsLogUpdate& o) -> int64_t {
        const Operator* log = o.ref_op();
        return log ? shown_size(const_cast<Operator&>(*log)) : o.size_;
    });
    def_method(m.attr("OpsMaclaurinSeries"), "_calc_fit_addr",
               [](OpsMaclaurinSeries& o, bool need_append) { o.calc_fit_addr(need_append); });
}

}  // namespace npu::firstgen
