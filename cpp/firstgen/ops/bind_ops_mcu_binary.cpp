// The MCU two-input family's hooks: the broadcast shape, the compile-time value
// (value_folds), the MCU command with its broadcast words (mcu_words); the division's
// choice of its chain, the chain's steps and their withdrawal, its multiplier and
// convolution forms; Pow's fitted commands by runs of one exponent (pow_fit) and its
// broadcast step; LogicalNot.
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "bind_family_support.hpp"
#include "bind_source_families.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "mcu_words.hpp"
#include "ops_inputs.hpp"
#include "ops_mcu_binary.hpp"
#include "pow_fit.hpp"

namespace npu::firstgen {
namespace {

// The MCU command of `op`'s type id: `words` its record words, `common_size` the scratch
// bytes behind `words` (placed by the manager), its output's bytes reported.
void write_mcu_words(Operator& op, bool need_append, const McuBroadcast& b, Operator& in0, Operator& in1) {
    const family::Offsets at = family::offsets_of(op, b.scratch_bytes);
    const std::array<int64_t, 3> words = mcu_words(b, in0.addr_para_.cpu_offs, in1.addr_para_.cpu_offs, at.common);
    op.priv_attr_.assign(words.begin(), words.end());
    op.need_fw_ = true;
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &op.tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().mcu(static_cast<uint32_t>(op.type_id_), content, 0);
    op.addr_para_.record(at.cpu, at.common, at.npu, op.size_, b.scratch_bytes, npu_size);
    family::book(op, op.size_, b.scratch_bytes, npu_size, at.common);
}

}  // namespace

// ---- OpsMcuTwoInputs -------------------------------------------------------------------

void OpsMcuTwoInputs::calc_common_addr(bool need_append) {
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, in.size() >= 2 && shape_.has_value(), "has no two shaped inputs");
    const McuBroadcast b =
        mcu_broadcast(known_shape(*this, *in[0]), known_shape(*this, *in[1]), *shape_, float_size());
    write_mcu_words(*this, need_append, b, *in[0], *in[1]);
}

// ---- the division ----------------------------------------------------------------------

void OpsDiv::zt_expand_ops() {
    const std::vector<Operator*> in = inputs_of(*this);
    Operator& divisor = *in[1];
    const bool one = shape_count(known_shape(*this, divisor)) == 1;
    family::expansion_step(*this, one ? "OpsDiv_1" : "OpsDivConv", {&divisor}, {this}, "BEFORE");
    family::expansion_step(*this, "OpsDiv_2", {this}, outputs(), "AFTER");
    need_expand_ = false;
}

void OpsDiv::calc_common_addr(bool need_append) {
    if (!optimize_) return OpsMcuTwoInputs::calc_common_addr(need_append);
    const std::vector<Operator*> in = inputs_of(*this);
    if (shape_count(known_shape(*this, *in[1])) != 1) {
        is_resident_ = true;
        return calc_by_conv(need_append);
    }
    const family::Offsets at = family::offsets_of(*this, 0);
    const int64_t n = shape_count(*shape_);
    // the step before writes the divisor's reciprocal over the factor 0.0 at run time
    CommandCursor cmds(native::native_writer(), at.npu, 0, &tail_cmd_offset_);
    write_one_multiplier(cmds, family::place_of(*in[0]), fp16::from_float(0.0f), family::own_place(*this, at.cpu), n);
    size_ = checked_add(size_, checked_mul(64, float_size()));
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common);
}

void OpsDiv_1::calc_common_addr(bool) { calc_mcu_addr(*this, true); }

void OpsDiv_1::set_next_exec_addr(Operator*, std::optional<int64_t>) { link_to_itself(*this); }

void OpsDiv_2::calc_common_addr(bool need_append) { calc_ref_mcu_addr(*this, need_append); }

// ---- Pow -------------------------------------------------------------------------------

void OpsPow::zt_expand_ops() {
    family::expansion_step(*this, "OpsPow_1", inputs_of(*this), {this}, "BEFORE");
    need_expand_ = false;
}

void OpsPow::calc_common_addr(bool need_append) {
    if (device_ == "npu") return calc_pow_fit_addr(need_append);
    OpsMcuTwoInputs::calc_common_addr(need_append);
}

void OpsPow::calc_pow_fit_addr(bool need_append) {
    const family::Offsets at = family::offsets_of(*this, 0);
    const std::vector<Operator*> in = inputs_of(*this);
    Operator &base = *in[0], &exponent = *in[1];
    const std::vector<double> exponents = pow_exponents(name_, numbers_of(shown_value(exponent), name_),
                                                        known_shape(*this, exponent), *shape_);
    const int64_t element = float_size();
    CommandCursor cmds(native::native_writer(), at.npu, need_append ? 1 : 0, &tail_cmd_offset_);
    for (const PowRun& run : pow_runs(exponents)) {
        SeriesFit fit;
        const int64_t skip = checked_mul(run.start, element);
        fit.in = Place{static_cast<uint32_t>(base.addr_para_.cpu_type), checked_add(base.addr_para_.cpu_offs, skip)};
        fit.out = family::own_place(*this, checked_add(at.cpu, skip));
        fit.in_count = fit.out_count = run.length;
        fit.type_id = static_cast<int32_t>(type_id_);
        fit.index = static_cast<float>(run.exponent);
        fit.use_limit = 1;
        fit.rank = FIT_PARA_LEN;
        // fitted only for a set the library does not hold
        if (!native::native_writer().has_maclaurin_para(native::MaclaurinParaHead{fit.type_id, fit.index})) {
            const PowFit p = pow_fit(run.exponent);
            for (size_t i = 0; i < fit.span_codes.size(); ++i)
                fit.span_codes[i] = fp16::from_float(static_cast<float>(p.span[i]));
            fit.coefficients = p.coefficients;
        }
        write_series_fit(cmds, fit);
    }
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common);
}

void OpsPow_1::calc_common_addr(bool need_append) {
    const std::vector<Operator*> in = inputs_of(*this);
    const family::Offsets at = family::offsets_of(*this, 0);
    priv_attr_ = {BROADCAST_INPUT0, in[0]->addr_para_.cpu_offs, in[1]->addr_para_.cpu_offs};
    need_fw_ = true;
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().mcu(static_cast<uint32_t>(type_id_), content, 0);
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, npu_size);
    family::book(*this, size_, 0, npu_size, at.common);
}

// ---- LogicalNot ------------------------------------------------------------------------

void OpsLogicalNot::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

// ---- construction and host members -----------------------------------------------------

void set_mcu_binary_fields(py::handle, Operator& op) {
    // the two-input members are placed where the manager offers; a RealDiv, Pow,
    // LogicalNot and the chain steps keep the resident placement
    const bool member = dynamic_cast<OpsMcuTwoInputs*>(&op) && !dynamic_cast<OpsPow*>(&op);
    if (member && op.type_ != "RealDiv") op.is_resident_ = false;
    if (op.type_ == "RealDiv") op.is_resident_ = true;
    if (dynamic_cast<OpsDiv_1*>(&op)) op.need_expand_ = true;
}

void bind_mcu_binary_members(py::module_& m) {
    py::object div = m.attr("OpsDiv");
    def_host_property(
        div, "_optimize", [](OpsDiv& o) { return o.optimize_; }, [](OpsDiv& o, bool v) { o.optimize_ = v; });
    def_method(m.attr("OpsPow"), "_calc_pow_maclarin_addr",
               [](OpsPow& o, bool need_append) { o.calc_pow_fit_addr(need_append); });
    def_method(m.attr("OpsPow"), "_gen_maclaurin_para", [](OpsPow&, double exponent) {
        const PowFit p = pow_fit(exponent);
        return py::make_tuple(py::cast(std::vector<double>(p.span.begin(), p.span.end())),
                              py::cast(std::vector<float>(p.coefficients.begin(), p.coefficients.end())));
    });
}

}  // namespace npu::firstgen
