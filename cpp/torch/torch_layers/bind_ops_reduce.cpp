// The reductions (ReduceBase: ReduceSum, ReduceMean): a sum or mean over axes of the
// tensor as the NPU holds it, as Reduce passes over the input folded around the reduced
// axes; a constant input is reduced by PyTorch at compile time. The shape step (the axes,
// the passes, the output's layout) and the commands are plain C++ (pool_shapes.hpp,
// pool_commands.hpp).
#include "lowering/stream_keys.hpp"
#include "lowering/bind_weights.hpp"
#include "bind_op_class.hpp"
#include "bind_pool_support.hpp"
#include "pool_commands.hpp"
#include "pool_shapes.hpp"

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

// The recorded `dim`: None (every axis), one axis, or a list of them.
std::optional<reduce::Axes> listed_axes(py::handle dim) {
    if (dim.is_none()) return std::nullopt;
    if (PyLong_Check(dim.ptr())) return reduce::Axes{to_int(dim, "dim")};
    return to_int_vector(dim, "dim");
}

class ReduceBase : public BaseOp<Operation, 0, kReduceBase, LAYOUT_INDEPENDENT> {
public:
    explicit ReduceBase(const OpArgs& args) : BaseOp(args), reduce_calc_func(reduce_function(args.op_type)) {}
    ReduceBase(py::object op_type, py::object name, py::object input_names, py::object attrs, py::object tracker)
        : ReduceBase(OpArgs{type_string(op_type), std::move(name), std::move(input_names), std::move(attrs),
                            std::move(tracker)}) {}

    bool gen_shape() override {
        Operation& data = input(0);
        const bool ns = data.data_format == "NS";
        const shape_step::ReduceFields f{listed_axes(item(attrs_, "dim")), py::bool_(item(attrs_, "keepdim"))};
        const shape_step::Reduction r = shape_step::reduction(
            *this, data, f, ns, ns ? data.layout_axes() : std::nullopt, data_format == "SAME");
        attrs_["dim"] = to_list(r.axes);
        passes = r.passes;
        record_layout(r.keeps_input_layout ? data.layout_axes() : r.layout);
        return true;
    }

    // Every axis without keepdim: the reduction of the whole tensor; else over `dim`.
    void prepare_content() override {
        fold_value(*this, [this](py::object x) {
            py::object dim = item(attrs_, "dim");
            const bool keepdim = py::bool_(item(attrs_, "keepdim"));
            if (static_cast<int64_t>(py::len(dim)) == x.attr("dim")().cast<int64_t>() && !keepdim)
                return reduce_calc_func(x);
            return reduce_calc_func(x, py::arg("dim") = dim, py::arg("keepdim") = keepdim);
        });
    }

    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }

    void acquire_tmp_size() override { tmp_size = commands::reduction_tmp_size(passes); }

    void write_op_cmd() override {
        Operation& data = input(0);
        commands::reduction(*this, data, reduce_type, passes, data.held_dims());
    }

    py::object reduce_calc_func;
    std::string reduce_type;  // the reduce command's type: "Sum" or "Mean" ("" in the base)
    reduce::Passes passes;

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override { f(reduce_calc_func); }
};

template <const char* Name, const char* Type>
class Reduce : public CommonOp<ReduceBase, 0, Name, NO_LAYOUT> {
public:
    Reduce(py::object name, py::object input_names, py::object attrs, py::object tracker)
        : CommonOp<ReduceBase, 0, Name, NO_LAYOUT>(std::move(name), std::move(input_names), std::move(attrs),
                                                   std::move(tracker)) {
        this->reduce_type = Type;
    }
};

constexpr char kSum[] = "Sum";
constexpr char kMean[] = "Mean";
using ReduceSum = Reduce<kReduceSum, kSum>;
using ReduceMean = Reduce<kReduceMean, kMean>;

}  // namespace

void bind_reductions(py::module_& m) {
    auto cls_ReduceBase = op_class<ReduceBase, Operation>(m, "ReduceBase");
    def_base_constructor(cls_ReduceBase);
    def_classmethod(cls_ReduceBase, "calc_reduce", [](py::object, std::string op_type) { return reduce_function(op_type); },
                    py::arg("op_type"));
    def_members(cls_ReduceBase, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "A chain of reduce steps A, B, C: A reads the data area and writes its temporary and output in the temporary area, B reads A's output there, C writes its output to the data area. Only the first input and the last output lie in the data area."}});
    cls_ReduceBase.def_readwrite("reduce_calc_func", &ReduceBase::reduce_calc_func);
    cls_ReduceBase.def_property("_type", [](ReduceBase& op) -> py::object {
        return op.reduce_type.empty() ? py::object(py::none()) : py::object(py::str(op.reduce_type));
    }, [](ReduceBase& op, py::object v) { op.reduce_type = v.is_none() ? "" : str_of(v); });
    def_passes(cls_ReduceBase);
    auto cls_ReduceSum = op_class<ReduceSum, ReduceBase>(m, "ReduceSum");
    def_common_constructor(cls_ReduceSum);
    auto cls_ReduceMean = op_class<ReduceMean, ReduceBase>(m, "ReduceMean");
    def_common_constructor(cls_ReduceMean);
}

}  // namespace npu::torch_ops
