// The compile-time shape and value operators on the host: Cast's types decoded from the
// node's attributes, TensorFlow's cast for a type the IR holds no buffer of (in a graph of
// its own and a session closed before it returns: nothing joins the process's default
// graph), the fields every family's constructor sets after the catalogue row's, and the
// host members (the hooks are shape_values.cpp's).
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_tf_values.hpp"
#include "ops_arith.hpp"
#include "ops_mcu_binary.hpp"
#include "ops_series.hpp"
#include "ops_conv.hpp"
#include "ops_matmul.hpp"
#include "ops_inputs.hpp"
#include "ops_join_split.hpp"
#include "ops_rearrange.hpp"
#include "ops_reduce.hpp"
#include "ops_shape_values.hpp"
#include "ops_slice.hpp"
#include "ops_views.hpp"

namespace npu::firstgen {
namespace {

// `_parse_attrs`: the source and target types; a missing one stays unset, kept as unread for
// the step that casts.
void parse_cast_attrs(OpsCast& op) {
    op.attrs_error_.clear();
    op.src_format_ = node_int_attr(op, "SrcT", "type");
    if (op.src_format_) op.dst_format_ = node_int_attr(op, "DstT", "type");
}

// TensorFlow's cast of `value` in `shape` to the data type `dtype`, flat.
ir::ValueSlot tensorflow_cast(const ir::ValueSlot& value, const Dims& shape, int64_t dtype) {
    py::object data = as_array(value, shape);
    py::object out = evaluate_apart([&](py::object tf) { return tf.attr("cast")(tf.attr("constant")(data), dtype); });
    return flat_value(out);
}

}  // namespace

void set_family_fields(py::handle self, Operator& op) {
    set_input_fields(op);
    set_view_fields(op);
    if (auto* c = family_cast<OpsCast>(op)) parse_cast_attrs(*c);
    if (family_cast<OpsRange>(op)) op.value_state.value = ir::Bulk();
    if (family_cast<OpsSelect>(op) || family_cast<OpsListDiff>(op)) op.need_expand_ = false;
    if (family_cast<OpsSelect>(op)) op.is_resident_ = false;
    set_conv_fields(self, op);
    set_matmul_fields(self, op);
    set_slice_fields(op);
    set_join_split_fields(op);
    set_rearrange_fields(op);
    set_arith_fields(self, op);
    set_series_fields(self, op);
    set_mcu_binary_fields(self, op);
    set_reduce_fields(op);
    set_softmax_fields(op);
    set_control_fields(self, op);
    set_tensor_array_fields(self, op);
}

void bind_shape_value_members(py::module_& m) {
    install_framework_cast(&tensorflow_cast);
    py::object cast = m.attr("OpsCast");
    def_method(cast, "_parse_attrs", &parse_cast_attrs);
    def_host_property(cast, "_src_format", [](OpsCast& o) { return o.src_format_; });
    def_host_property(cast, "_dst_format", [](OpsCast& o) { return o.dst_format_; });
}

}  // namespace npu::firstgen
