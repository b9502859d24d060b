// The element-wise arithmetic family on the host: BiasAdd's layout read from the node's
// attributes, the fields the constructors set, and the host names of the family's members
// (the hooks are plain, arith.cpp).
#include <string>
#include <vector>

#include "bind_family_fields.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "op_protocol.hpp"
#include "ops_arith.hpp"

namespace npu::firstgen {

namespace {

// BiasAdd's "data_format" from the node's attributes; an attribute it cannot read leaves
// none and is kept as unread, for the shape step.
void parse_bias_add_attrs(OpsBiasAdd& op) {
    op.attrs_error_.clear();
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (attrs.has("data_format")) op.data_format_ = std::string(attrs.value("data_format").text(graphdef::ATTR_S));
    else keep_unread(op, "KeyError: 'data_format'");
}

}  // namespace

// ---- construction and host members -----------------------------------------------------

void add_arith_fields(FamilyFields& list) {
    list.add<OpsArith>([](OpsArith& op) { op.is_resident_ = false; });
    list.add<OpsBiasAdd>(&parse_bias_add_attrs);
    list.add<OpsArithConv>([](OpsArithConv& op) { op.need_expand_ = true; });
    list.add<OpsAddN>([](OpsAddN& op) { op.is_resident_ = false; });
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
    def_method(m.attr("OpsBiasAdd"), "_parse_attrs", [](OpsBiasAdd& o) { parse_bias_add_attrs(o); });
}

}  // namespace npu::firstgen
