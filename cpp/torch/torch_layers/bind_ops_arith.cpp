// The two-operand arithmetic operators (ArithBase: Add, Mul, Sub, Div).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kArithBase[] = "ArithBase";
constexpr char kAdd[] = "Add";
constexpr char kMul[] = "Mul";
constexpr char kSub[] = "Sub";
constexpr char kDiv[] = "Div";

// The arithmetic operators: the command form the converter chose, whether the small
// operand is first expanded by a matrix multiply, and which operand is the large one.
template <class Base, const char* Name>
class ArithOp : public Family<Base, 0, Name> {
public:
    ArithOp(py::object name, py::object input_names, py::object attrs, py::object cmd_op,
            py::object need_expand_cmd, py::object large_small_input_index, py::object tracker)
        : Family<Base, 0, Name>(OpArgs{Name, std::move(name), std::move(input_names), std::move(attrs),
                                       std::move(tracker)}),
          cmd_op_obj(std::move(cmd_op)), need_expand_cmd(std::move(need_expand_cmd)),
          large_small_input_index(std::move(large_small_input_index)) {}
    py::object operand_positions() const override { return large_small_input_index; }

    py::object cmd_op_obj, need_expand_cmd, large_small_input_index;

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override {
        f(cmd_op_obj);
        f(need_expand_cmd);
        f(large_small_input_index);
    }
};

class ArithBase : public BaseOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kArithBase, LAYOUT_INDEPENDENT> {
public:
    using BaseOp::BaseOp;
};

class Add : public ArithOp<ArithBase, kAdd> {
public:
    using ArithOp::ArithOp;
};

class Mul : public ArithOp<ArithBase, kMul> {
public:
    using ArithOp::ArithOp;
};

class Sub : public ArithOp<ArithBase, kSub> {
public:
    using ArithOp::ArithOp;
};

class Div : public ArithOp<ArithBase, kDiv> {
public:
    using ArithOp::ArithOp;
};

}  // namespace

void bind_arithmetic(py::module_& m) {
    auto cls_ArithBase = op_class<ArithBase, Operation>(m, "ArithBase");
    def_base_constructor(cls_ArithBase);
    def_members(cls_ArithBase, {{"_get_matmul_batch_out", {"cmd_op", "small_op"}}, {"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "When the weights are laid out, every input already has its final shape and data format."}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    auto cls_Add = op_class<Add, ArithBase>(m, "Add");
    def_arith_constructor(cls_Add);
    cls_Add.def_readwrite("cmd_op", &Add::cmd_op_obj);
    cls_Add.def_readwrite("_need_expand_cmd", &Add::need_expand_cmd);
    cls_Add.def_readwrite("large_small_input_index", &Add::large_small_input_index);
    auto cls_Mul = op_class<Mul, ArithBase>(m, "Mul");
    def_arith_constructor(cls_Mul);
    cls_Mul.def_readwrite("cmd_op", &Mul::cmd_op_obj);
    cls_Mul.def_readwrite("_need_expand_cmd", &Mul::need_expand_cmd);
    cls_Mul.def_readwrite("large_small_input_index", &Mul::large_small_input_index);
    auto cls_Sub = op_class<Sub, ArithBase>(m, "Sub");
    def_arith_constructor(cls_Sub);
    cls_Sub.def_readwrite("cmd_op", &Sub::cmd_op_obj);
    cls_Sub.def_readwrite("_need_expand_cmd", &Sub::need_expand_cmd);
    cls_Sub.def_readwrite("large_small_input_index", &Sub::large_small_input_index);
    auto cls_Div = op_class<Div, ArithBase>(m, "Div");
    def_arith_constructor(cls_Div);
    cls_Div.def_readwrite("cmd_op", &Div::cmd_op_obj);
    cls_Div.def_readwrite("_need_expand_cmd", &Div::need_expand_cmd);
    cls_Div.def_readwrite("large_small_input_index", &Div::large_small_input_index);
}

}  // namespace npu::torch_ops
