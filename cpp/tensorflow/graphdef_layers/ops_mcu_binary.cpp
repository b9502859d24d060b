// Binary operators the MCU computes: Maximum and Minimum.
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsMcuTwoInputs : public Operator {
public:
    OpsMcuTwoInputs(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "mcu";
        cmd_op = "MCU";
    }
    py::object scalar_op = py::none();
    NPU_PENDING_HOOK(bool, OpsMcuTwoInputs, gen_shape)
    NPU_PENDING_HOOK(void, OpsMcuTwoInputs, prepare_content)
    NPU_PENDING_HOOK(void, OpsMcuTwoInputs, write_op_cmd)
    // The MCU parameter structure and operation type of the calculation `calc_type`.
    py::object mcu_struct_content(const std::string&) { pending("OpsMcuTwoInputs._acquire_mcu_struct_content"); }
};

template <const char* Type, const char* Calc>
class McuBinary : public OpsMcuTwoInputs {
public:
    McuBinary(const OpArgs& args) : OpsMcuTwoInputs(args) { type_ = Type; }
    py::object acquire_mcu_struct_content() override { return mcu_struct_content(Calc); }
};

constexpr char MAXIMUM[] = "Maximum", MAXIMUM_CALC[] = "MAXIMUM";
constexpr char MINIMUM[] = "Minimum", MINIMUM_CALC[] = "MINIMUM";
using OpsMaximum = McuBinary<MAXIMUM, MAXIMUM_CALC>;
using OpsMinimum = McuBinary<MINIMUM, MINIMUM_CALC>;

template <class T>
void bind_mcu_op(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsMcuTwoInputs>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"acquire_mcu_struct_content"});
}

}  // namespace

void bind_mcu_binary(py::module_& m) {
    auto base = op_class<OpsMcuTwoInputs, Operator>(m, "OpsMcuTwoInputs");
    def_constructor(base);
    def_hooks(base, {"gen_shape", "prepare_content"});
    base.def("_acquire_mcu_struct_content", &OpsMcuTwoInputs::mcu_struct_content, py::arg("calc_type"));
    def_hooks(base, {"write_op_cmd"});
    base.def_readwrite("_scalar_op", &OpsMcuTwoInputs::scalar_op);

    bind_mcu_op<OpsMaximum>(m, "OpsMaximum");
    bind_mcu_op<OpsMinimum>(m, "OpsMinimum");
}

}  // namespace npu::ops
