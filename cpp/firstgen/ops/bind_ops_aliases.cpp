// The aliasing bases' host members: the value properties that read through the aliased
// operator, the extra attributes and functions that fall through to it, and the MCU
// command of an aliasing operator the MCU computes (the hooks are aliases.cpp's).
#include "bind_native_writes.hpp"
#include "bind_op_class.hpp"
#include "bind_source_families.hpp"
#include "bind_operator.hpp"
#include "op_protocol.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

void bind_alias_members(py::module_& m) {
    py::object cls = m.attr("OpsRefBase");
    def_host_property(cls, "content_prepared", [](Operator& o) { return shown_prepared(o); });
    def_host_property(cls, "value", [](Operator& o) { return field_view(shown_value(o)); });
    def_host_property(cls, "shape", [](Operator& o) -> py::object {
        const auto& shape = shown_shape(o);
        return shape ? py::object(py::cast(*shape)) : py::object(py::none());
    });
    def_host_property(cls, "size", [](Operator& o) { return shown_size(o); });
    def_host_property(
        cls, "hard_value", [](Operator& o) { return field_view(filled_hard_value(shown(o))); },
        [](Operator& o, py::object value) { shown(o).value_state.hard = field_from_host(value); });
    def_extra_members(cls);
    def_method(cls, "_calc_mcu_addr", &alias_mcu_addr, py::arg("need_append"));
}

}  // namespace npu::firstgen
