// The one-input math operators on the host (UnitaryBase and its eight classes) over the
// hook bodies of eltwise_hooks.cpp. Each keeps its input's shape and folds with its
// PyTorch function when the input is known; the NPU runs it as the one command its form
// names (`cmd_op`, `npu_calc_type`, `calc_scalar`), Square as the input times itself,
// Rsqrt and Abs as two commands through a scratch tensor.
#include "lowering/stream_keys.hpp"
#include "lowering/bind_weights.hpp"
#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"

namespace npu::torch_ops {
namespace {

using namespace eltwise_host;

constexpr char kUnitaryBase[] = "UnitaryBase";
constexpr char kExp[] = "Exp";
constexpr char kLog[] = "Log";
constexpr char kSqrt[] = "Sqrt";
constexpr char kSquare[] = "Square";
constexpr char kReciprocal[] = "Reciprocal";
constexpr char kNegative[] = "Negative";
constexpr char kRsqrt[] = "Rsqrt";
constexpr char kAbs[] = "Abs";
constexpr char kNegativeType[] = "Neg";

// The PyTorch function of a one-input math type.
py::object unitary_function(const std::string& calc_type) {
    static const std::pair<const char*, const char*> functions[] = {
        {"Exp", "exp"}, {"Log", "log"}, {"Sqrt", "sqrt"}, {"Square", "square"}, {"Reciprocal", "reciprocal"},
        {"Neg", "negative"}, {"Rsqrt", "rsqrt"}, {"Abs", "abs"}};
    for (const auto& [type, function] : functions)
        if (calc_type == type) return import("torch").attr(function);
    fail("[BUG] Unitary OP type error: " + calc_type);
}

class UnitaryBase : public BaseOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kUnitaryBase, LAYOUT_INDEPENDENT> {
public:
    explicit UnitaryBase(const OpArgs& args) : BaseOp(args), calc_func(unitary_function(args.op_type)) {}
    UnitaryBase(py::object op_type, py::object name, py::object input_names, py::object attrs, py::object tracker)
        : UnitaryBase(OpArgs{type_string(op_type), std::move(name), std::move(input_names), std::move(attrs),
                             std::move(tracker)}) {}
    bool gen_shape() override {
        keep_input_shape(*this);
        return true;
    }
    void prepare_content() override { fold_when_known(*this, with_function(calc_func)); }
    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    // The one command of the operator's form, its request recorded in `_cmd_attrs`.
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        const eltwise::UnaryForm f{cmd_op, npu_calc_type, calc_scalar};
        lower::write_recorded(*this, [&](lower::RequestRecord& r) { unary_write_op_cmd(*this, f, r); });
    }

    py::object calc_func;
    // The one command's form (`cmd_op` is the IR operator's): its calculation and scalar.
    std::string npu_calc_type;
    int64_t calc_scalar = 0;

protected:
    // The form of the type, as the classes that run one command set it.
    void take_form(const char* op_type) {
        const eltwise::UnaryForm f = eltwise::unary_form(op_type);
        cmd_op = f.cmd_op;
        npu_calc_type = f.calc_type;
        calc_scalar = f.scalar;
    }
    void for_each_family_field(const std::function<void(py::object&)>& f) override {
        f(calc_func);
    }
};

// A class whose one command is its form's.
template <const char* Name, const char* Type = Name>
class OneFormOp : public CommonOp<UnitaryBase, 0, Name, NO_LAYOUT, Type> {
public:
    OneFormOp(py::object name, py::object input_names, py::object attrs, py::object tracker)
        : CommonOp<UnitaryBase, 0, Name, NO_LAYOUT, Type>(std::move(name), std::move(input_names), std::move(attrs),
                                                          std::move(tracker)) {
        this->take_form(Type);
    }
};

class Exp : public OneFormOp<kExp> {
public:
    using OneFormOp::OneFormOp;
};

class Log : public OneFormOp<kLog> {
public:
    using OneFormOp::OneFormOp;
};

class Sqrt : public OneFormOp<kSqrt> {
public:
    using OneFormOp::OneFormOp;
};

class Square : public OneFormOp<kSquare> {
public:
    using OneFormOp::OneFormOp;
};

class Reciprocal : public OneFormOp<kReciprocal> {
public:
    using OneFormOp::OneFormOp;
};

class Negative : public OneFormOp<kNegative, kNegativeType> {
public:
    using OneFormOp::OneFormOp;
};

// Rsqrt (x^0.5, then 1 / it) and Abs ((x * x)^0.5): two commands through a scratch tensor
// of one fp16 element per output element.
template <const char* Name>
class TwoStepOp : public CommonOp<UnitaryBase, 0, Name, NO_LAYOUT> {
public:
    using CommonOp<UnitaryBase, 0, Name, NO_LAYOUT>::CommonOp;
    void acquire_tmp_size() override { two_step_acquire_tmp_size(*this); }
    void write_op_cmd() override { two_step_write_op_cmd(*this); }
};

class Rsqrt : public TwoStepOp<kRsqrt> {
public:
    using TwoStepOp::TwoStepOp;
};

class Abs : public TwoStepOp<kAbs> {
public:
    using TwoStepOp::TwoStepOp;
};

}  // namespace

void bind_unary(py::module_& m) {
    auto cls_UnitaryBase = op_class<UnitaryBase, Operation>(m, "UnitaryBase");
    def_base_constructor(cls_UnitaryBase);
    def_classmethod(cls_UnitaryBase, "calc_unitary",
                    [](py::object, std::string calc_type) { return unitary_function(calc_type); }, py::arg("calc_type"));
    def_members(cls_UnitaryBase, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_UnitaryBase);
    cls_UnitaryBase.def_readwrite("cmd_op", &UnitaryBase::cmd_op);
    cls_UnitaryBase.def_readwrite("npu_calc_type", &UnitaryBase::npu_calc_type);
    cls_UnitaryBase.def_readwrite("calc_scalar", &UnitaryBase::calc_scalar);
    cls_UnitaryBase.def_readwrite("calc_func", &UnitaryBase::calc_func);
    auto cls_Exp = op_class<Exp, UnitaryBase>(m, "Exp");
    def_common_constructor(cls_Exp);
    auto cls_Log = op_class<Log, UnitaryBase>(m, "Log");
    def_common_constructor(cls_Log);
    auto cls_Sqrt = op_class<Sqrt, UnitaryBase>(m, "Sqrt");
    def_common_constructor(cls_Sqrt);
    auto cls_Square = op_class<Square, UnitaryBase>(m, "Square");
    def_common_constructor(cls_Square);
    def_members(cls_Square, {{"write_op_cmd"}});
    auto cls_Reciprocal = op_class<Reciprocal, UnitaryBase>(m, "Reciprocal");
    def_common_constructor(cls_Reciprocal);
    auto cls_Negative = op_class<Negative, UnitaryBase>(m, "Negative");
    def_common_constructor(cls_Negative);
    auto cls_Rsqrt = op_class<Rsqrt, UnitaryBase>(m, "Rsqrt");
    def_common_constructor(cls_Rsqrt);
    def_members(cls_Rsqrt, {{"acquire_tmp_size"}, {"write_op_cmd"}});
    auto cls_Abs = op_class<Abs, UnitaryBase>(m, "Abs");
    def_common_constructor(cls_Abs);
    def_members(cls_Abs, {{"acquire_tmp_size"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
