// The series-fitted family on the host: the fields the constructors set and the host names
// of the family's members (the hooks are plain, series.cpp).
#include <string>

#include "bind_family_fields.hpp"
#include "bind_source_families.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "op_protocol.hpp"
#include "ops_series.hpp"

namespace npu::firstgen {

// ---- construction and host members -----------------------------------------------------

void add_series_fields(FamilyFields& list) {
    list.add<OpsMaclaurinSeries>([](OpsMaclaurinSeries& op) {
        op.is_resident_ = false;
        const CompileSettings settings = step_settings();
        op.nre_table_ = settings.nre;
        op.npu_unit_ = settings.npu_unit;
        // a Log on the NPU outside the NRE variant gets its MCU post-step
        if (op.type_ == "Log") op.need_expand_ = op.device_ == "npu" && !settings.nre;
    });
    list.add<OpsSquare>([](OpsSquare& op) { op.is_resident_ = false; });
    list.add<OpsNeg>([](OpsNeg& op) { op.is_resident_ = false; });
    list.add<OpsReciprocal>([](OpsReciprocal& op) { op.is_resident_ = false; });
    list.add<OpsLogUpdate>([](OpsLogUpdate& op) { op.need_expand_ = false; });
}

void bind_series_members(py::module_& m) {
    def_host_property(m.attr("OpsLogUpdate"), "size", [](OpsLogUpdate& o) -> int64_t {
        const Operator* log = o.ref_op();
        return log ? shown_size(const_cast<Operator&>(*log)) : o.size_;
    });
    def_method(m.attr("OpsMaclaurinSeries"), "_calc_fit_addr",
               [](OpsMaclaurinSeries& o, bool need_append) { o.calc_fit_addr(need_append); });
}

}  // namespace npu::firstgen
