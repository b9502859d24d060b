// The views on the host: Squeeze's dimensions decoded from the node's attributes, and the
// host members under their own names (the hooks are views.cpp's).
#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_tf_values.hpp"
#include "ops_views.hpp"

namespace npu::firstgen {

namespace {

// `_parse_attrs`: the node's "squeeze_dims" (a list attribute or a plain list), none
// without one.
void parse_squeeze_attrs(OpsSqueeze& op) {
    op.squeeze_dims_.clear();
    if (const graphdef::AttrMapView* record = record_attrs(op)) {
        if (record->has("squeeze_dims")) op.squeeze_dims_ = record->value("squeeze_dims").list_ints();
        return;
    }
    if (host_attrs(op).is_none() || !py::bool_(host_attrs(op).attr("__contains__")("squeeze_dims"))) return;
    py::object attr = host_attrs(op)[py::str("squeeze_dims")];
    op.squeeze_dims_ = to_int_vector(py::hasattr(attr, "list") ? attr.attr("list").attr("i") : attr, "squeeze dimension");
}

}  // namespace

void add_view_fields(FamilyFields& list) { list.add<OpsSqueeze>(&parse_squeeze_attrs); }

void bind_view_members(py::module_& m) {
    for (const char* name : {"OpsExpandDims", "OpsSqueeze", "OpsReshape"})
        def_host_property(m.attr(name), "size", &public_size);
    py::object squeeze = m.attr("OpsSqueeze");
    def_host_property(
        squeeze, "_squeeze_dims", [](OpsSqueeze& o) { return o.squeeze_dims_; },
        [](OpsSqueeze& o, Dims dims) { o.squeeze_dims_ = std::move(dims); });
    def_method(squeeze, "_parse_attrs", &parse_squeeze_attrs);
}

}  // namespace npu::firstgen
