// The one-input math operators (UnitaryBase and its eight classes).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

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
    py::object cmd_attrs = py::dict(), npu_calc_type = py::str(""), calc_scalar = py::int_(0), calc_func;

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override {
        for (py::object* field : {&cmd_attrs, &npu_calc_type, &calc_scalar, &calc_func}) f(*field);
    }
};

class Exp : public CommonOp<UnitaryBase, 0, kExp, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Log : public CommonOp<UnitaryBase, 0, kLog, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Sqrt : public CommonOp<UnitaryBase, 0, kSqrt, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Square : public CommonOp<UnitaryBase, WRITE_OP_CMD, kSquare, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Reciprocal : public CommonOp<UnitaryBase, 0, kReciprocal, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Negative : public CommonOp<UnitaryBase, 0, kNegative, NO_LAYOUT, kNegativeType> {
public:
    using CommonOp::CommonOp;
};

class Rsqrt : public CommonOp<UnitaryBase, ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kRsqrt, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class Abs : public CommonOp<UnitaryBase, ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kAbs, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_unary(py::module_& m) {
    auto cls_UnitaryBase = op_class<UnitaryBase, Operation>(m, "UnitaryBase");
    def_base_constructor(cls_UnitaryBase);
    def_classmethod(cls_UnitaryBase, "calc_unitary",
                    [](py::object, std::string calc_type) { return unitary_function(calc_type); }, py::arg("calc_type"));
    def_members(cls_UnitaryBase, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    cls_UnitaryBase.def_readwrite("_cmd_attrs", &UnitaryBase::cmd_attrs);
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
