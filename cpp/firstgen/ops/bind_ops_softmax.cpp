// The softmax family's host edge: the Softmax's construction fields and the host members
// beyond the hooks (softmax.cpp), which the catalogue binds through the base.
#include "bind_source_families.hpp"
#include "family_cast.hpp"
#include "ops_softmax.hpp"

namespace npu::firstgen {

void set_softmax_fields(Operator& op) {
    if (auto* softmax = family_cast<OpsSoftmax>(op)) init_softmax_fields(*softmax);
}

void bind_softmax_members(py::module_& m) {
    def_host_property(
        m.attr("OpsSoftmaxAndLogBefore"), "_exit_loop_offset",
        [](OpsSoftmaxAndLogBefore& o) -> py::object {
            return o.exit_loop_offset_ ? py::object(py::int_(*o.exit_loop_offset_)) : py::object(py::none());
        },
        [](OpsSoftmaxAndLogBefore& o, py::object v) {
            o.exit_loop_offset_ = v.is_none() ? std::nullopt : std::optional<int64_t>(v.cast<int64_t>());
        });
}

}  // namespace npu::firstgen
