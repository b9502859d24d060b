// MCU binaries on the host: OpsMcuTwoInputs, OpsMaximum and OpsMinimum over the hook
// bodies of mcu_binary.cpp, the structure's record in `_cmd_attrs`, and the host name of
// the scalar operand.
#include "bind_lowered_records.hpp"
#include "mcu_binary.hpp"
#include "bind_family_support.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

class OpsMcuTwoInputs : public Operator, public McuFields {
public:
    OpsMcuTwoInputs(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "mcu";
        cmd_op = "MCU";
    }

    bool gen_shape() override { return mcu_gen_shape(*this, *this); }
    void prepare_content() override { mcu_prepare_content(*this); }
    // The MCU reads a constant operand where its stream lies, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }

    // The 16-byte structure and the firmware type of the calculation `calc_type`; its
    // fields are recorded as "private_attrs" (the scalar as the host holds its first value).
    py::object mcu_struct_content(const std::string& calc_type) {
        const ops::McuParameters s = npu::ops::mcu_struct_content(*this, *this, calc_type);
        py::list values;
        if (s.scalar) values.append(operator_of(host_of(*s.scalar)).value()[py::int_(0)]);
        for (int64_t v : s.fields) values.append(py::int_(v));
        request_record.put("private_attrs", request_value(values));
        request_record.set("mcu_type", s.mcu_type);
        return py::make_tuple(py::bytes(s.bytes), py::str(s.mcu_type));
    }

    // Only an operator that runs on the MCU has a structure for the driver to place and
    // register; one computed at compile time, or aliasing its input, has none.
    py::object structure_if_run(const char* calc_type) {
        if (lower::writes_nothing(*this)) return Operator::acquire_mcu_struct_content();
        return mcu_struct_content(calc_type);
    }

    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        records::write_recorded(*this, [&](lower::RequestRecord& r) { mcu_write_op_cmd(*this, r); });
    }

    // The MCU computes, the NPU counts no operations; the operator holds no weights.
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        Operator::visit_held_links(f);
        f(scalar_op);
    }
};

template <const char* Type, const char* Calc>
class McuBinary : public OpsMcuTwoInputs {
public:
    McuBinary(const OpArgs& args) : OpsMcuTwoInputs(args) { type_ = Type; }
    py::object acquire_mcu_struct_content() override { return structure_if_run(Calc); }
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
    using T = OpsMcuTwoInputs;
    auto base = op_class<T, Operator>(m, "OpsMcuTwoInputs");
    def_constructor(base);
    def_hooks(base, {"gen_shape", "prepare_content"});
    base.def("_acquire_mcu_struct_content", &T::mcu_struct_content, py::arg("calc_type"));
    def_hooks(base, {"write_op_cmd", "get_weights_num", "get_flops"});
    base.def_property(
        "_scalar_op",
        [](T& op) { return op.scalar_op.get() ? host_of(*op.scalar_op.get()) : py::object(py::none()); },
        [](T& op, py::object v) { op.scalar_op = ir::OpRef(v.is_none() ? nullptr : &operator_of(v)); });

    bind_mcu_op<OpsMaximum>(m, "OpsMaximum");
    bind_mcu_op<OpsMinimum>(m, "OpsMinimum");
}

}  // namespace npu::ops
