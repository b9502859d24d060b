// Reductions: Sum and Mean.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsReduceBase : public Operator {
public:
    using Operator::Operator;
    std::optional<bool> keep_dims;  // None until the node's attribute is read
    void parse_attrs() { keep_dims = attr_bool(*this, "keep_dims"); }
    NPU_PENDING_HOOK(bool, OpsReduceBase, gen_shape)
    NPU_PENDING_HOOK(void, OpsReduceBase, prepare_content)
    NPU_PENDING_HOOK(void, OpsReduceBase, acquire_tmp_size)
    NPU_PENDING_HOOK(void, OpsReduceBase, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    NPU_PENDING_HOOK(int64_t, OpsReduceBase, get_flops)
};

template <const char* Type>
class Reduce : public OpsReduceBase {
public:
    Reduce(const OpArgs& args) : OpsReduceBase(args) {
        NPU_NPU_OP(2, Type);
        parse_attrs();
        is_resident_ = false;
        cmd_op = "Reduce";
    }
};

constexpr char SUM[] = "Sum", MEAN[] = "Mean";

const char* const SUM_DOC =
    "Computes the sum of elements across dimensions of a tensor.\n\n"
    "    With x = [[1, 1, 1], [1, 1, 1]]: over axis 0 it gives [2, 2, 2], over axis 1\n"
    "    [3, 3], over both 6.\n    ";
const char* const MEAN_DOC =
    "Computes the mean of elements across dimensions of a tensor.\n\n"
    "    With x = [[1., 1.], [2., 2.]]: over axis 0 it gives [1.5, 1.5], over axis 1\n"
    "    [1., 2.], over both 1.5.\n    ";

template <const char* Type>
void bind_reduce_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<Reduce<Type>, OpsReduceBase>(m, name, doc);
    def_constructor(cls);
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

}  // namespace

void bind_reduce(py::module_& m) {
    auto base = op_class<OpsReduceBase, Operator>(m, "OpsReduceBase");
    base.def("_parse_attrs", &OpsReduceBase::parse_attrs);
    def_constructor(base);
    def_hooks(base, {"gen_shape"});
    def_pending_classmethod<3>(base, "calc_reduce", {"data", "axis_num", "calc_type"});
    def_hooks(base, {"prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
    def_optional(base, "_keep_dims", &OpsReduceBase::keep_dims);

    bind_reduce_op<SUM>(m, "OpsSum", SUM_DOC);
    bind_reduce_op<MEAN>(m, "OpsMean", MEAN_DOC);
}

}  // namespace npu::ops
