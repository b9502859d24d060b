// The MCU two-input family on the host: the fields the constructors set and the host names
// of the family's members (the hooks are plain, mcu_binary.cpp).
#include <string>
#include <vector>

#include "bind_family_fields.hpp"
#include "bind_source_families.hpp"
#include "op_services.hpp"
#include "ops_mcu_binary.hpp"
#include "pow_fit.hpp"

namespace npu::firstgen {

// ---- construction and host members -----------------------------------------------------

void add_mcu_binary_fields(FamilyFields& list) {
    // the two-input members are placed where the manager offers; a RealDiv, Pow,
    // LogicalNot and the chain steps keep the resident placement
    list.add<OpsMcuTwoInputs>([](OpsMcuTwoInputs& op) {
        if (op.type_ == "RealDiv")
            op.is_resident_ = true;
        else if (!isa<OpsPow>(op))
            op.is_resident_ = false;
    });
    list.add<OpsDiv_1>([](OpsDiv_1& op) { op.need_expand_ = true; });
}

void bind_mcu_binary_members(py::module_& m) {
    py::object div = m.attr("OpsDiv");
    def_host_property(
        div, "_optimize", [](OpsDiv& o) { return o.optimize_; }, [](OpsDiv& o, bool v) { o.optimize_ = v; });
    def_method(m.attr("OpsPow"), "_calc_pow_maclarin_addr",
               [](OpsPow& o, bool need_append) { o.calc_pow_fit_addr(need_append); });
    // (span, coefficients) as the series-fit record holds them: the four breakpoints in the
    // step's element type (Config.CTYPES_FLOAT) by float32_to_floattype, the 36
    // coefficients as 32-bit floats
    def_method(m.attr("OpsPow"), "_gen_maclaurin_para", [](OpsPow& op, double exponent) {
        const PowFit p = pow_fit(exponent);
        py::object codes = import_module("numeric_support")
                               .attr("float32_to_floattype")(py::cast(std::vector<double>(p.span.begin(), p.span.end())));
        const bool fp16 = parts_of(op).settings().hardware_float == HardwareFloat::Fp16Codes;
        py::object element = import("ctypes").attr(fp16 ? "c_uint16" : "c_float");
        py::object span = (element * py::int_(p.span.size()))(*codes);
        py::list values;
        for (float c : p.coefficients) values.append(c);
        py::object c_float = import("ctypes").attr("c_float");
        py::object coefficients = (c_float * py::int_(p.coefficients.size()))(*values);
        return py::make_tuple(span, coefficients);
    });
}

}  // namespace npu::firstgen
