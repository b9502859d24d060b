// The reductions on the host: the node's keep_dims decoded as the constructor reads it, and
// the host members (the hooks are reduce.cpp's).
#include "bind_family_fields.hpp"
#include "bind_node_attrs.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_value_fields.hpp"
#include "ir/value_writes.hpp"
#include "ops_reduce.hpp"

namespace npu::firstgen {
namespace {

// `_parse_attrs`: the boolean member of the node's keep_dims, which one of another kind has
// not set (false); an attribute given as a plain value is true only as the boolean true. A
// missing attribute leaves keep_dims unset and is kept as unread, for the shape step.
void parse_reduce_attrs(OpsReduce& op) {
    op.attrs_error_.clear();
    if (std::optional<bool> keep = required_flag_attr(op, "keep_dims")) op.keep_dims_ = *keep;
}

// A reduction's value as the host reads it: the reduced elements in row-major order as a
// plain list of numbers (Python floats, integers or booleans, as numpy's `tolist` gives
// them); the operator itself keeps the buffer its readers in C++ take.
py::object value_as_list(const ir::ValueSlot& field) {
    if (field.get() == nullptr) return field_view(field);
    return field_view(field).attr("reshape")(-1).attr("tolist")();
}

}  // namespace

void add_reduce_fields(FamilyFields& list) {
    list.add<OpsReduce>([](OpsReduce& r) {
        parse_reduce_attrs(r);
        // a reduction computed at run time keeps no resident buffer (a product is computed
        // while compiling only)
        if (!isa<OpsProd>(r)) r.is_resident_ = false;
    });
}

void bind_reduce_members(py::module_& m) {
    py::object base = m.attr("OpsReduce");
    auto flag = [](const std::optional<bool>& f) -> py::object {
        return f ? py::object(py::bool_(*f)) : py::object(py::none());
    };
    def_host_property(base, "_keep_dims", [flag](OpsReduce& o) { return flag(o.keep_dims_); },
                      [](OpsReduce& o, py::object v) {
                          o.keep_dims_ = v.is_none() ? std::nullopt : std::optional<bool>(v.is(py::bool_(true)));
                      });
    def_host_property(base, "_div_first", [flag](OpsReduce& o) { return flag(o.div_first_); });
    def_method(base, "_parse_attrs", &parse_reduce_attrs);
    def_host_property(base, "value", [](Operator& o) { return value_as_list(o.value_state.value()); });
    def_host_property(
        base, "_value", [](Operator& o) { return value_as_list(o.value_state.value()); },
        [](Operator& o, py::object v) { ir::write_value_field(o.value_state, field_from_host(v)); });
}

}  // namespace npu::firstgen
