// The views on the host: Squeeze's dimensions decoded from the node's attributes, and the
// host members under their own names (the hooks are views.cpp's).
#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "ops_views.hpp"

namespace npu::firstgen {

namespace {

// `_parse_attrs`: the node's "squeeze_dims" (a list attribute or a plain list), none
// without one.
void parse_squeeze_attrs(OpsSqueeze& op) {
    op.squeeze_dims_.clear();
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (attrs.has("squeeze_dims")) op.squeeze_dims_ = attrs.value("squeeze_dims").list_ints();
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
