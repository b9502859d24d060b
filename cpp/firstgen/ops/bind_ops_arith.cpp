// The element-wise arithmetic family's hooks: Add, Sub, Mul and BiasAdd (shape and
// device, compile-time value, the three command forms, the steps around the convolution
// form and their withdrawal), the moving steps and the step behind the form, Add's merge
// into a preceding convolution, and AddN. The rules and commands are plain
// (arith_forms, value_folds, arith_writes); these hooks read the operators for them.
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "bind_family_support.hpp"
#include "bind_source_families.hpp"
#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "mcu_words.hpp"
#include "op_protocol.hpp"
#include "ops_arith.hpp"
#include "ops_conv.hpp"
#include "ops_inputs.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {

namespace {

}  // namespace

// ---- OpsArith --------------------------------------------------------------------------

void OpsArith::zt_expand_ops() {
    const std::vector<Operator*> in = inputs_of(*this);
    const int64_t n0 = shape_count(known_shape(*this, *in[0])), n1 = shape_count(known_shape(*this, *in[1]));
    Operator& vector = *in[n0 < n1 ? 0 : 1];
    const char* mover = nullptr;
    if (type_ == "Add" || type_ == "BiasAdd") mover = "OpsAddConv";
    else if (type_ == "Sub") mover = "OpsSubConv";
    else if (type_ == "Mul") mover = "OpsMulConv";
    else fail("[BUG] Arith type " + type_ + " error!");
    family::expansion_step(*this, mover, {&vector}, {this}, "BEFORE");
    family::expansion_step(*this, "OpsArith_2", {this}, outputs(), "AFTER");
    need_expand_ = false;
}

void OpsArith::calc_common_addr(bool need_append) {
    if (device_ == "cpu_npu_cpu") {
        is_resident_ = true;
        calc_by_conv(need_append);
        return;
    }
    const std::vector<Operator*> in = inputs_of(*this);
    require(*this, in.size() >= 2 && shape_.has_value(), "has no two shaped inputs");
    const ArithCommand kind = arith_command_of(*this);
    Dims shape1 = known_shape(*this, *in[1]);
    if (nchw_bias_add()) shape1.insert(shape1.end(), {1, 1});
    const Dims& shape0 = known_shape(*this, *in[0]);
    const int64_t element = float_size();
    if (device_ == "cpu_npu") {
        BroadcastArith a;
        a.in0 = {family::place_of(*in[0]), shape0};
        a.in1 = {family::place_of(*in[1]), shape1};
        a.broadcast0 = needs_broadcast(shape0, *shape_);
        a.broadcast1 = needs_broadcast(shape1, *shape_);
        a.output = *shape_;
        a.element = element;
        const int64_t common_size = broadcast_scratch_bytes(a);
        const family::Offsets at = family::offsets_of(*this, common_size);
        a.out = family::own_place(*this, at.cpu);
        a.scratch = at.common;
        CommandCursor cmds(native::native_writer(), at.npu, need_append ? 1 : 0, &tail_cmd_offset_);
        write_broadcast_arith(cmds, kind, a);
        addr_para_.record(at.cpu, at.common, at.npu, size_, common_size, cmds.written());
        family::book(*this, size_, common_size, cmds.written(), at.common);
        return;
    }
    if (device_ != "npu") fail("[BUG] " + name_ + " " + type_ + " has no command form for the device " + device_);
    const int64_t n0 = shape_count(shape0), n1 = shape_count(known_shape(*this, *in[1]));
    if (n0 % n1 != 0 && n1 % n0 != 0) fail("[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
    const family::Offsets at = family::offsets_of(*this, 0);
    CommandCursor cmds(native::native_writer(), at.npu, need_append ? 1 : 0, &tail_cmd_offset_);
    write_sliced_arith(cmds, kind, family::place_of(*in[0]), n0, family::place_of(*in[1]), n1, family::own_place(*this, at.cpu), element);
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common);
}

void OpsArith::calc_by_conv(bool) {
    const ConvForm form = conv_form();
    require(*this, form.para.size() == 4, "has no convolution form for its shapes");
    const std::vector<Operator*> in = inputs_of(*this);
    const int64_t expand_index = in[0] == form.expand_op ? 0 : 1;
    const int64_t arith_ctr = form.para[2], ctr = form.para[3], element = float_size();
    const int64_t filter_num = checked_mul(checked_mul(ctr, arith_ctr), FILTER_GROUP);
    const int64_t common_size = checked_mul(filter_num, element);
    const family::Offsets at = family::offsets_of(*this, common_size);
    priv_attr_.insert(priv_attr_.end(), {expand_index, 0, 0, checked_mul(arith_ctr, ctr), at.common});
    CommandCursor cmds(native::native_writer(), at.npu, 0, &tail_cmd_offset_);
    write_arith_by_conv(cmds, form.para, family::place_of(*form.data_op), Place{native::CPU_COMMON_ADDR, at.common},
                        family::own_place(*this, at.cpu), element);
    // the output buffer is 64 elements longer than the output
    size_ = checked_add(size_, checked_mul(64, element));
    addr_para_.record(at.cpu, at.common, at.npu, size_, common_size, cmds.written());
    family::book(*this, size_, common_size, cmds.written(), at.common);
}

// ---- Add's merge -----------------------------------------------------------------------

bool OpsAdd::can_be_merged() {
    const std::vector<Operator*> in = inputs_of(*this);
    if (in.size() != 2) return false;
    int conv_at = -1;
    for (int i = 0; i < 2 && conv_at < 0; ++i)
        if (is_convolution_type(in[static_cast<size_t>(i)]->type_)) conv_at = i;
    if (conv_at < 0) return false;
    Operator &conv = *in[static_cast<size_t>(conv_at)], &other = *in[static_cast<size_t>(1 - conv_at)];
    auto* c = dynamic_cast<OpsConv2DBase*>(&conv);
    if (!c || (c->data_format_ && *c->data_format_ == "NHWC")) return false;
    const std::vector<Operator*> conv_in = inputs_of(conv);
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
    py::object merged = import_module("ops").attr("OpsConv2DAdd")(name_, py::none());
    py::list material;
    material.append(host_of(conv));
    material.append(host_of(*this));
    merged.attr("init")(material, host_of(*this), "AFTER");
    conv2d_op_.reset();
    other_op_.reset();
    return {&operator_of(merged), {&conv, this}};
}

void OpsBiasAdd::parse_attrs() {
    try {
        py::object s = host_attrs(*this)[py::str("data_format")].attr("s");
        data_format_ = PyBytes_Check(s.ptr()) ? s.cast<std::string>() : py::str(s).cast<std::string>();
    } catch (py::error_already_set& e) {
        print_line("parse error: " + error_text(e));
    }
}

// ---- the steps around the convolution form ---------------------------------------------

void OpsArithConv::calc_common_addr(bool need_append) {
    const family::Offsets at = family::offsets_of(*this, 0);
    need_fw_ = true;
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().mcu(static_cast<uint32_t>(type_id_), content, 1);
    addr_para_.record(-1, -1, at.npu, 0, 0, npu_size);
    family::book(*this, 0, 0, npu_size, -1);
}

void OpsArithConv::set_next_exec_addr(Operator*, std::optional<int64_t>) { link_to_itself(*this); }

void link_to_itself(Operator& op) {
    if (op.tail_cmd_offset_ == -1) return;
    const int64_t own = op.addr_para_.npu_offs;
    native::native_writer().update_next_cmd_offset(op.tail_cmd_offset_, static_cast<int32_t>(own));
    op.next_cmd_offset_ = own;
}

void calc_ref_mcu_addr(Operator& op, bool need_append) {
    const family::Offsets at = family::offsets_of(op, 0);
    op.need_fw_ = true;
    native::CmdContent content{static_cast<int32_t>(at.npu), need_append ? 1 : 0, &op.tail_cmd_offset_};
    const int32_t npu_size = native::native_writer().mcu(static_cast<uint32_t>(op.type_id_), content, 0);
    const Operator* target = op.ref_op();
    const AddrPara none;
    const AddrPara& data = target ? target->addr_para_ : none;
    op.addr_para_.record(data.cpu_offs, data.common_offs, at.npu, data.cpu_size, data.common_size, npu_size);
    family::book(op, 0, 0, npu_size, -1);
}

void OpsArith_2::calc_common_addr(bool need_append) { calc_ref_mcu_addr(*this, need_append); }

// ---- AddN ------------------------------------------------------------------------------

void OpsAddN::calc_common_addr(bool) {
    require(*this, shape_.has_value(), "AddN has no shape yet");
    const family::Offsets at = family::offsets_of(*this, 0);
    std::vector<Place> places;
    for (Operator* in : inputs_of(*this)) places.push_back(family::place_of(*in));
    CommandCursor cmds(native::native_writer(), at.npu, 1, &tail_cmd_offset_);
    write_addn_chain(cmds, places, family::own_place(*this, at.cpu), shape_count(*shape_));
    addr_para_.record(at.cpu, -1, at.npu, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common);
}

// ---- construction and host members -----------------------------------------------------

void set_arith_fields(py::handle, Operator& op) {
    if (dynamic_cast<OpsArith*>(&op)) op.is_resident_ = false;
    if (auto* b = dynamic_cast<OpsBiasAdd*>(&op)) b->parse_attrs();
    if (dynamic_cast<OpsArithConv*>(&op)) op.need_expand_ = true;
    if (dynamic_cast<OpsAddN*>(&op)) op.is_resident_ = false;
}

void bind_arith_members(py::module_& m) {
    py::object arith = m.attr("OpsArith");
    def_host_property(arith, "_data_format", [](OpsArith& o) -> py::object {
        return o.data_format_ ? py::object(py::bytes(*o.data_format_)) : py::object(py::none());
    });
    def_method(arith, "_optimize_by_conv", [](OpsArith& o) { return o.optimize_by_conv(); });
    def_method(arith, "_get_conv_para_list", [](OpsArith& o) {
        const ConvForm f = o.conv_form();
        return py::make_tuple(py::cast(f.para), host_of(*f.expand_op), host_of(*f.data_op));
    });
    def_method(arith, "_calc_by_conv", [](OpsArith& o, bool need_append) { o.calc_by_conv(need_append); });
    py::object add = m.attr("OpsAdd");
    auto held = [](const ir::OpRef& r) -> py::object {
        return r ? host_of(static_cast<Operator&>(*r)) : py::object(py::none());
    };
    def_host_property(add, "_conv2d_op", [held](OpsAdd& o) { return held(o.conv2d_op_); });
    def_host_property(add, "_other_op", [held](OpsAdd& o) { return held(o.other_op_); });
    def_method(add, "merge", [](OpsAdd& o) {
        auto [merged, material] = o.merge();
        py::list pair;
        for (Operator* op : material) pair.append(host_of(*op));
        return py::make_tuple(host_of(*merged), pair);
    });
    def_method(m.attr("OpsBiasAdd"), "_parse_attrs", [](OpsBiasAdd& o) { o.parse_attrs(); });
}

}  // namespace npu::firstgen
