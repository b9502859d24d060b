// The reductions (ReduceBase: ReduceSum, ReduceMean).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kReduceBase[] = "ReduceBase";
constexpr char kReduceSum[] = "ReduceSum";
constexpr char kReduceMean[] = "ReduceMean";

// The reduction function of a reduce type: torch.sum or torch.mean.
py::object reduce_function(const std::string& op_type) {
    if (op_type == "ReduceSum") return import("torch").attr("sum");
    if (op_type == "ReduceMean") return import("torch").attr("mean");
    fail("[BUG] Reduce OP type error: " + op_type);
}

class ReduceBase : public BaseOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kReduceBase, LAYOUT_INDEPENDENT> {
public:
    explicit ReduceBase(const OpArgs& args) : BaseOp(args), reduce_calc_func(reduce_function(args.op_type)) {}
    ReduceBase(py::object op_type, py::object name, py::object input_names, py::object attrs, py::object tracker)
        : ReduceBase(OpArgs{type_string(op_type), std::move(name), std::move(input_names), std::move(attrs),
                            std::move(tracker)}) {}
    py::object reduce_calc_func;

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override { f(reduce_calc_func); }
};

class ReduceSum : public CommonOp<ReduceBase, 0, kReduceSum, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class ReduceMean : public CommonOp<ReduceBase, 0, kReduceMean, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_reductions(py::module_& m) {
    auto cls_ReduceBase = op_class<ReduceBase, Operation>(m, "ReduceBase");
    def_base_constructor(cls_ReduceBase);
    def_classmethod(cls_ReduceBase, "calc_reduce", [](py::object, std::string op_type) { return reduce_function(op_type); },
                    py::arg("op_type"));
    def_members(cls_ReduceBase, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "A chain of reduce steps A, B, C: A reads the data area and writes its temporary and output in the temporary area, B reads A's output there, C writes its output to the data area. Only the first input and the last output lie in the data area."}});
    cls_ReduceBase.def_readwrite("reduce_calc_func", &ReduceBase::reduce_calc_func);
    auto cls_ReduceSum = op_class<ReduceSum, ReduceBase>(m, "ReduceSum");
    def_common_constructor(cls_ReduceSum);
    auto cls_ReduceMean = op_class<ReduceMean, ReduceBase>(m, "ReduceMean");
    def_common_constructor(cls_ReduceMean);
}

}  // namespace npu::torch_ops
