// Two-input arithmetic: Pow, the element-wise family (Add, Sub, Mul, Div ...) and BiasAdd.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsPow : public Operator {
public:
    OpsPow(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Pow");
        cmd_op = "TensorScalar";
    }
    NPU_PENDING_HOOK(bool, OpsPow, gen_shape)
    NPU_PENDING_HOOK(void, OpsPow, prepare_content)
    NPU_PENDING_HOOK(void, OpsPow, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return flops_of_inputs(*this, "flops_arithmetic"); }
};

class OpsArithBase : public Operator {
public:
    OpsArithBase(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "");
        type_.clear();
        is_resident_ = false;
    }
    bool is_expand_scalar = false, is_rscalar = false;

    // The input with more elements first (the first on a tie), then the other.
    static py::tuple larger_and_smaller(py::list input_ops) {
        py::object first = input_ops[0], second = input_ops[1];
        if (operator_of(first).element_count() >= operator_of(second).element_count())
            return py::make_tuple(first, second);
        return py::make_tuple(second, first);
    }
    NPU_PENDING_HOOK(bool, OpsArithBase, gen_shape)
    NPU_PENDING_HOOK(void, OpsArithBase, prepare_content)
    NPU_PENDING_HOOK(void, OpsArithBase, update_weights)
    NPU_PENDING_HOOK(void, OpsArithBase, acquire_tmp_size)
    NPU_PENDING_HOOK(void, OpsArithBase, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
};

template <const char* Type>
class Arithmetic : public OpsArithBase {
public:
    Arithmetic(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = Type;
    }
    int64_t get_flops() override { return flops_of_inputs(*this, "flops_arithmetic"); }
};

class OpsBiasAdd : public OpsArithBase {
public:
    OpsBiasAdd(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = "BiasAdd";
        parse_attrs();
    }
    std::string data_format;
    void parse_attrs() { data_format = attr_bytes(*this, "data_format"); }
    NPU_PENDING_HOOK(bool, OpsBiasAdd, gen_shape)
    int64_t get_weights_num() override { return input(1).element_count(); }
    int64_t get_flops() override { return flops_of_inputs(*this, "flops_biasadd"); }
};

constexpr char ADD_V2[] = "AddV2", ADD[] = "Add", SUB[] = "Sub", MUL[] = "Mul", DIV[] = "Div", REAL_DIV[] = "RealDiv";

template <const char* Type>
void bind_arithmetic_op(py::module_& m, const char* name) {
    auto cls = op_class<Arithmetic<Type>, OpsArithBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

}  // namespace

void bind_pow(py::module_& m) {
    auto cls = op_class<OpsPow, Operator>(m, "OpsPow");
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

void bind_arithmetic(py::module_& m) {
    auto base = op_class<OpsArithBase, Operator>(m, "OpsArithBase");
    def_constructor(base);
    base.def("_get_large_small_op", [](OpsArithBase&, py::list ops) { return OpsArithBase::larger_and_smaller(ops); },
             py::arg("input_ops"));
    def_pending<2>(base, "_get_matmul_batch_out", {"cmd_op", "small_op"});
    def_pending_classmethod<4>(base, "get_cmd_op", {"input0_shape", "input1_shape", "shape", "calc_type"});
    def_hooks(base, {"gen_shape"});
    def_pending_classmethod<3>(base, "calc_binary", {"data_a", "data_b", "calc_type"});
    def_hooks(base, {"prepare_content", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num"});
    base.def_readwrite("_is_expand_scalar", &OpsArithBase::is_expand_scalar);
    base.def_readwrite("_is_rscalar", &OpsArithBase::is_rscalar);

    bind_arithmetic_op<ADD_V2>(m, "OpsAddV2");
    bind_arithmetic_op<ADD>(m, "OpsAdd");
    bind_arithmetic_op<SUB>(m, "OpsSub");
    bind_arithmetic_op<MUL>(m, "OpsMul");
    bind_arithmetic_op<DIV>(m, "OpsDiv");
    bind_arithmetic_op<REAL_DIV>(m, "OpsRealDiv");

    auto bias = op_class<OpsBiasAdd, OpsArithBase>(m, "OpsBiasAdd");
    bias.def("_parse_attrs", &OpsBiasAdd::parse_attrs);
    def_constructor(bias);
    def_hooks(bias, {"gen_shape", "get_weights_num", "get_flops"});
    def_bytes(bias, "_data_format", &OpsBiasAdd::data_format);
}

}  // namespace npu::ops
