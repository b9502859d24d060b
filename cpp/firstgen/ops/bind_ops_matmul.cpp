// MatMul and BatchMatMul on the host: the adjoint flags decoded from the node, and the
// host members of BatchMatMul (the hooks are matmul.cpp's).
#include <optional>

#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "bind_node_attrs.hpp"
#include "ops_matmul.hpp"

namespace npu::firstgen {
namespace {

// A MatMul's boolean attribute `key`: false where the node has none.
bool transpose_flag(Operator& op, const char* key) { return node_flag_attr(op, key).value_or(false); }

}  // namespace

void add_matmul_fields(FamilyFields& list) {
    list.add<OpsMatMul>([](OpsMatMul& mm) {
        mm.is_resident_ = false;
        mm.transpose_a_ = transpose_flag(mm, "transpose_a");
        mm.transpose_b_ = transpose_flag(mm, "transpose_b");
    });
    list.add<OpsBatchMatMul>([](OpsBatchMatMul& b) {
        b.is_resident_ = false;
        // a node without a flag reads as none and is kept as unread, for the shape step
        b.adj_x_ = required_flag_attr(b, "adj_x");
        b.adj_y_ = required_flag_attr(b, "adj_y");
    });
}

void bind_matmul_members(py::module_& m) {
    py::object mm = m.attr("OpsMatMul");
    def_host_property(mm, "_transpose_a", [](OpsMatMul& o) { return o.transpose_a_; });
    def_host_property(mm, "_transpose_b", [](OpsMatMul& o) { return o.transpose_b_; });
    py::object bmm = m.attr("OpsBatchMatMul");
    auto flag = [](const std::optional<bool>& f) -> py::object { return f ? py::object(py::bool_(*f)) : py::object(py::none()); };
    def_host_property(bmm, "_adj_x", [flag](OpsBatchMatMul& o) { return flag(o.adj_x_); });
    def_host_property(bmm, "_adj_y", [flag](OpsBatchMatMul& o) { return flag(o.adj_y_); });
    def_host_property(bmm, "_batch_shape", [](OpsBatchMatMul& o) { return py::cast(o.batch_shape_); });
    def_host_property(bmm, "_x_shape", [](OpsBatchMatMul& o) { return py::cast(o.x_shape_); });
    def_host_property(bmm, "_y_shape", [](OpsBatchMatMul& o) { return py::cast(o.y_shape_); });
}

}  // namespace npu::firstgen
