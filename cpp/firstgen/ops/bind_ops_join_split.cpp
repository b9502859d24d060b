// The joining and splitting operators on the host: the node's attributes decoded into the
// typed fields, a port operator's port read from its name, Split's and Unpack's expansion
// class as the host sees it, and the host members under their own names (the hooks are
// join_split.cpp's).
#include "bind_family_fields.hpp"
#include "bind_catalogue.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "common/port_names.hpp"
#include "ops_join_split.hpp"

namespace npu::firstgen {
namespace {

// A port operator reads the port its name gives and is itself never expanded.
void take_port(Operator& port_op, int64_t& aux) {
    aux = input_ref(port_op.name_).port;
    port_op.need_expand_ = false;
}

// `_parse_attrs` of each: the node's integer attributes (a missing one stays unset, kept as
// unread for the shape step; Pack refuses a missing axis, which its MCU word is).
void parse_pack_attrs(OpsPack& op) {
    op.attrs_error_.clear();
    op.dim_ = node_int_attr(op, "axis");
    if (!op.dim_) fail("[ERROR] " + op.name_ + " Pack has no axis attribute");
    op.priv_attr_.assign({*op.dim_});
}

void parse_split_attrs(OpsSplit& op) {
    op.attrs_error_.clear();
    op.num_split_ = node_int_attr(op, "num_split");
}

void parse_unpack_attrs(OpsUnpack& op) {
    op.attrs_error_.clear();
    op.dim_ = node_int_attr(op, "axis");
    if (op.dim_) op.num_ = node_int_attr(op, "num");
}

}  // namespace

void add_join_split_fields(FamilyFields& list) {
    list.add<OpsConcatBase>([](OpsConcatBase& op) { op.is_resident_ = false; });
    list.add<OpsPack>([](OpsPack& p) {
        parse_pack_attrs(p);
        p.is_resident_ = false;
    });
    // `vx_expand_factory`: the host class of the port operators the core makes
    list.add<OpsSplit>([](OpsSplit& s) {
        parse_split_attrs(s);
        host_part_of(s).expand_factory = catalogue_class("OpsSplit_1");
        s.is_resident_ = false;
    });
    list.add<OpsUnpack>([](OpsUnpack& u) {
        parse_unpack_attrs(u);
        host_part_of(u).expand_factory = catalogue_class("OpsUnpack_1");
        u.is_resident_ = false;
    });
    list.add<SplitPort>([](SplitPort& p) { take_port(p, p.aux_); });
    list.add<UnpackPort>([](UnpackPort& p) { take_port(p, p.aux_); });
}

void bind_join_split_members(py::module_& m) {
    py::object concat = m.attr("OpsConcatBase");
    def_host_property(concat, "_axis", [](OpsConcatBase& o) { return o.axis_; });
    def_host_property(concat, "_axis_last_optimize", [](OpsConcatBase& o) { return o.axis_last_optimize_; });
    py::object pack = m.attr("OpsPack");
    def_host_property(pack, "_dim", [](OpsPack& o) { return o.dim_; });
    def_method(pack, "_parse_attrs", &parse_pack_attrs);
    py::object split = m.attr("OpsSplit");
    def_host_property(split, "_num_split", [](OpsSplit& o) { return o.num_split_; });
    def_host_property(split, "_optimize", [](OpsSplit& o) { return o.optimize_; });
    def_method(split, "_parse_attrs", &parse_split_attrs);
    py::object unpack = m.attr("OpsUnpack");
    def_host_property(unpack, "_dim", [](OpsUnpack& o) { return o.dim_; });
    def_host_property(unpack, "_num", [](OpsUnpack& o) { return o.num_; });
    def_host_property(unpack, "_optimize", [](OpsUnpack& o) { return o.optimize_; });
    def_method(unpack, "_parse_attrs", &parse_unpack_attrs);
    def_host_property(m.attr("OpsSplit_1"), "_aux", [](SplitPort& o) { return o.aux_; });
    def_host_property(m.attr("OpsUnpack_1"), "_aux", [](UnpackPort& o) { return o.aux_; });
}

}  // namespace npu::firstgen
