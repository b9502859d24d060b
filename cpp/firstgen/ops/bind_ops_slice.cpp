// The slicing operators on the host: StridedSlice's masks decoded from the node's
// attributes, and the host members under their own names (the hooks are slice.cpp's).
#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "ops_slice.hpp"

namespace npu::firstgen {
namespace {

// `_parse_attrs`: the five masks; the first one the node lacks ends the reading, and it and
// those after it stay 0.
void parse_strided_slice_attrs(OpsStridedSlice& op) {
    op.attrs_error_.clear();
    SliceMasks& masks = op.masks_;
    int64_t* fields[] = {&masks.begin, &masks.end, &masks.ellipsis, &masks.new_axis, &masks.shrink};
    const char* names[] = {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"};
    for (size_t i = 0; i < 5; ++i) {
        const std::optional<int64_t> v = node_int_attr(op, names[i]);
        if (!v) break;
        *fields[i] = *v;
    }
    if (masks.ellipsis != 0 && masks.new_axis != 0)
        fail("[ERROR] " + op.name_ + " StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
}

}  // namespace

void add_slice_fields(FamilyFields& list) { list.add<OpsStridedSlice>(&parse_strided_slice_attrs); }

void bind_slice_members(py::module_& m) {
    py::object base = m.attr("OpsSliceBase");
    auto list_field = [&](const char* name, Dims SliceWindow::*field) {
        def_host_property(
            base, name, [field](OpsSliceBase& o) { return o.window_.*field; },
            [field](OpsSliceBase& o, Dims v) { o.window_.*field = std::move(v); });
    };
    list_field("_begin", &SliceWindow::begin);
    list_field("_end", &SliceWindow::end);
    list_field("_step", &SliceWindow::step);
    list_field("_data_shape", &SliceWindow::data_shape);
    list_field("_no_shrink_shape", &SliceWindow::no_shrink_shape);
    // the data input once the shape step ran, else an empty list
    def_host_property(base, "_data_op", [](OpsSliceBase& o) -> py::object {
        if (!o.settled_ || o.inputs().empty()) return py::list();
        return host_of(*o.inputs()[0]);
    });
    py::object strided = m.attr("OpsStridedSlice");
    def_method(strided, "_parse_attrs", &parse_strided_slice_attrs);
    auto mask = [&](const char* name, int64_t SliceMasks::*field) {
        def_host_property(strided, name, [field](OpsStridedSlice& o) { return o.masks_.*field; });
    };
    mask("_begin_mask", &SliceMasks::begin);
    mask("_end_mask", &SliceMasks::end);
    mask("_ellipsis_mask", &SliceMasks::ellipsis);
    mask("_new_axis_mask", &SliceMasks::new_axis);
    mask("_shrink_axis_mask", &SliceMasks::shrink);
}

}  // namespace npu::firstgen
