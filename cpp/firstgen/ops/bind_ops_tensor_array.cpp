// The TensorArray classes on the host: the fields their constructors set beyond the
// catalogue row's (the array's port class and its node's "dynamic_size", a scatter row's
// number, a read's expansion), and their members under the host's names. Host edge.
#include "bind_family_fields.hpp"
#include "bind_op_class.hpp"
#include "bind_catalogue.hpp"
#include "bind_node_attrs.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "common/port_names.hpp"
#include "ops_control.hpp"
#include "ops_tensor_array.hpp"

namespace npu::firstgen {

void add_tensor_array_fields(FamilyFields& list) {
    list.add<OpsTensorArrayV3>([](OpsTensorArrayV3& array) {
        host_part_of(array).expand_factory = catalogue_class("OpsTensorArrayV3_1");  // `vx_expand_factory`: the host class of the ports the core makes
        // the node's "dynamic_size"; none when the node has none (kept as unread)
        array.dynamic_size_attr_ = required_flag_attr(array, "dynamic_size");
    });
    list.add<OpsTensorArrayReadV3>([](OpsTensorArrayReadV3& op) { op.need_expand_ = true; });
    list.add<OpsTensorArrayScatterV3>([](OpsTensorArrayScatterV3& op) { op.need_expand_ = true; });
    list.add<OpsTensorArrayScatterV3_1>([](OpsTensorArrayScatterV3_1& row) {
        row.aux_ = input_ref(row.name_).port;
        row.priv_attr_ = {-1};
    });
}

void bind_tensor_array_members(py::module_& m) {
    py::object array = m.attr("OpsTensorArrayV3");
    def_host_property(array, "_dynamic_size", [](OpsTensorArrayV3& o) { return o.dynamic_size_; });
    // the array value list: its size, its element shape (None until a write or scatter
    // sets it) and one slot an element
    def_host_property(array, "value", [](OpsTensorArrayV3& o) -> py::object {
        if (!o.array_size_ || !o.shape_) return py::none();
        py::list list;
        list.append(std::floor(*o.array_size_) == *o.array_size_ ? py::object(py::int_(static_cast<int64_t>(*o.array_size_)))
                                                                 : py::object(py::float_(*o.array_size_)));
        list.append(o.element_shape_ ? py::object(py::cast(*o.element_shape_)) : py::object(py::none()));
        for (int64_t i = 2; i < (*o.shape_)[0]; ++i) list.append(py::none());
        return list;
    });
    def_host_property(m.attr("OpsTensorArrayScatterV3_1"), "_aux", [](OpsTensorArrayScatterV3_1& o) { return o.aux_; });
}

}  // namespace npu::firstgen
