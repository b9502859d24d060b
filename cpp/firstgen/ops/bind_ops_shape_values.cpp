// The compile-time shape and value operators on the host: Cast's types decoded from the
// node's attributes, every family's setter of the fields its constructor sets after the catalogue
// row's, in the order they run, and the host members (the hooks are shape_values.cpp's).
#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "ir/value_writes.hpp"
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
    op.src_format_ = node_int_attr(op, "SrcT", true);
    if (op.src_format_) op.dst_format_ = node_int_attr(op, "DstT", true);
}

void add_shape_value_fields(FamilyFields& list) {
    list.add<OpsCast>(&parse_cast_attrs);
    list.add<OpsRange>([](OpsRange& op) { ir::write_value_field(op.value_state, ir::Bulk()); });
    list.add<OpsSelect>([](OpsSelect& op) {
        op.need_expand_ = false;
        op.is_resident_ = false;
    });
    list.add<OpsListDiff>([](OpsListDiff& op) { op.need_expand_ = false; });
}

void add_rearrange_fields(FamilyFields& list) {
    list.add<OpsTranspose>([](OpsTranspose& op) { op.is_resident_ = false; });
    list.add<OpsTile>([](OpsTile& op) { op.is_resident_ = false; });
    list.add<OpsReverseV2>([](OpsReverseV2& op) { op.is_resident_ = false; });
    list.add<OpsGatherBase>([](OpsGatherBase& op) {
        op.is_resident_ = false;
        const graphdef::AttrMapView& attrs = node_attrs(op);
        if (attrs.has("batch_dims"))
            op.batch_dims_ = static_cast<int64_t>(attrs.value("batch_dims").scalar(graphdef::ATTR_I));
    });
    list.add<OpsSpaceBatch>([](OpsSpaceBatch& op) { op.need_expand_ = false; });
}

}  // namespace

const FamilyFields& family_fields() {
    static const FamilyFields* list = [] {
        auto* l = new FamilyFields();
        for (void (*add)(FamilyFields&) :
             {add_input_fields, add_view_fields, add_shape_value_fields, add_conv_fields, add_matmul_fields,
              add_slice_fields, add_join_split_fields, add_rearrange_fields, add_arith_fields, add_series_fields,
              add_mcu_binary_fields, add_reduce_fields, add_softmax_fields, add_control_fields, add_tensor_array_fields})
            add(*l);
        return l;
    }();
    return *list;
}

void bind_shape_value_members(py::module_& m) {
    py::object cast = m.attr("OpsCast");
    def_method(cast, "_parse_attrs", &parse_cast_attrs);
    def_host_property(cast, "_src_format", [](OpsCast& o) { return o.src_format_; });
    def_host_property(cast, "_dst_format", [](OpsCast& o) { return o.dst_format_; });
}

}  // namespace npu::firstgen
