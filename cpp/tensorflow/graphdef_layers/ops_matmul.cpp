// Matrix multiply: MatMul, BatchMatMulV2 and the fused MatMulBiasAdd.
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsMatMulBase : public Operator {
public:
    OpsMatMulBase(const OpArgs& args) : Operator(args) {}
    bool frozen_weight = true;

    bool gen_shape_of(py::object) { pending("OpsMatMulBase._gen_shape"); }
    void update_weights_of(py::object, bool) { pending("OpsMatMulBase._update_weights"); }
    NPU_PENDING_HOOK(void, OpsMatMulBase, acquire_tmp_size)
    NPU_PENDING_HOOK(void, OpsMatMulBase, write_op_cmd)
    // The weight matrix, and the bias when there is one.
    int64_t weights_num(bool has_biasadd) {
        int64_t n = input(1).element_count();
        if (has_biasadd) n = checked_add(n, input(2).element_count());
        return n;
    }
    int64_t flops(bool) { pending("OpsMatMulBase.get_flops"); }
};

template <bool HasBiasAdd, bool Batched>
class MatMul : public OpsMatMulBase {
public:
    MatMul(const OpArgs& args, const char* type) : OpsMatMulBase(args) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        is_resident_ = false;
    }
    std::optional<Shape> data_shape;  // the batched form's data shape, once known

    void update_weights() override {
        if (Batched) update_weights_of(shape_host(data_shape), false);
        else update_weights_of(shape_host(input(0).shape()), HasBiasAdd);
    }
    void write_op_cmd() override { OpsMatMulBase::write_op_cmd(); }
    int64_t get_weights_num() override { return weights_num(HasBiasAdd); }
    int64_t get_flops() override { return flops(HasBiasAdd); }

private:
    static py::object shape_host(const std::optional<Shape>& s) { return shape_to_host(s); }
};

struct OpsMatMul : MatMul<false, false> {
    OpsMatMul(const OpArgs& args) : MatMul(args, "MatMul") {}
    NPU_PENDING_HOOK(bool, OpsMatMul, gen_shape)
    NPU_PENDING_HOOK(void, OpsMatMul, prepare_content)
};
struct OpsBatchMatMulV2 : MatMul<false, true> {
    OpsBatchMatMulV2(const OpArgs& args) : MatMul(args, "BatchMatMulV2") {}
    NPU_PENDING_HOOK(bool, OpsBatchMatMulV2, gen_shape)
    NPU_PENDING_HOOK(void, OpsBatchMatMulV2, prepare_content)
};
struct OpsMatMulBiasAdd : MatMul<true, false> {
    OpsMatMulBiasAdd(const OpArgs& args) : MatMul(args, "MatMulBiasAdd") {}
    NPU_PENDING_HOOK(bool, OpsMatMulBiasAdd, gen_shape)
    NPU_PENDING_HOOK(void, OpsMatMulBiasAdd, prepare_content)
};

template <class T>
void bind_matmul_op(py::module_& m, const char* name, bool batched) {
    auto cls = op_class<T, OpsMatMulBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
    if (batched) def_optional(cls, "_data_shape", &T::data_shape);
}

}  // namespace

void bind_matmul(py::module_& m) {
    auto base = op_class<OpsMatMulBase, Operator>(m, "OpsMatMulBase");
    def_constructor(base);
    base.def("_gen_shape", &OpsMatMulBase::gen_shape_of, py::arg("data_shape"));
    base.def("_update_weights", &OpsMatMulBase::update_weights_of, py::arg("data_shape"), py::arg("has_biasadd"));
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd"});
    base.def("get_weights_num", &OpsMatMulBase::weights_num, py::arg("has_biasadd"));
    base.def("get_flops", &OpsMatMulBase::flops, py::arg("has_biasadd"));
    base.def_readwrite("_frozen_weight", &OpsMatMulBase::frozen_weight);

    bind_matmul_op<OpsMatMul>(m, "OpsMatMul", false);
    bind_matmul_op<OpsBatchMatMulV2>(m, "OpsBatchMatMulV2", true);
    bind_matmul_op<OpsMatMulBiasAdd>(m, "OpsMatMulBiasAdd", false);
}

}  // namespace npu::ops
