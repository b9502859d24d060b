// The softmax family's host edge: the Softmax's construction fields and the host members
// beyond the hooks (softmax.cpp), which the catalogue binds through the base.
#include "bind_family_fields.hpp"
#include "bind_source_families.hpp"
#include "ops_softmax.hpp"

namespace npu::firstgen {

void add_softmax_fields(FamilyFields& list) { list.add<OpsSoftmax>(&init_softmax_fields); }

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
