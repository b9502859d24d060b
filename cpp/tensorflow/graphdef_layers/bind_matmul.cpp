// Matrix multiply on the host: OpsMatMulBase, OpsMatMul, OpsMatMulBiasAdd and
// OpsBatchMatMulV2 over the hook bodies of matmul.cpp, their node's flags, the request's
// host values and the host names of their fields.
#include <type_traits>

#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "matmul.hpp"

namespace npu::ops {
namespace {

// The steps shared by the matrix multiplies. Input 1 is the weight and input 2, where there is
// one, the bias. Subclasses supply the data shape and say through `batched` whether leading
// dimensions are folded.
class OpsMatMulBase : public Operator, public MatMulFields {
public:
    explicit OpsMatMulBase(const OpArgs& args) : Operator(args) {}

    // The request keeps the weight's and the bias's values as they were when it was made.
    void update_weights_of(const Shape& data_shape, bool has_biasadd) {
        records::write_recorded(*this, [&](lower::RequestRecord& r) {
            // Only the chosen branch is evaluated, so input 2 is not touched without a bias; a
            // plain MatMul has just inputs 0 and 1. An empty slot is recorded in its place.
            r.set("bias_value", has_biasadd ? bias_values(input(2)) : ir::ValueSlot());
            // Recorded only for a frozen weight; otherwise the request gets no "weight_value" from
            // here.
            if (frozen_weight) r.set("weight_value", input(1).value_slot());
            matmul_update_weights(*this, *this, data_shape, has_biasadd, graphdef_weights(), r);
        });
    }
    void acquire_tmp_size() override { matmul_acquire_tmp_size(*this, *this); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) {
            // `batched()` is virtual, so this one body serves the plain and the batched multiply,
            // and the rows follow the class of the operator.
            matmul_write_op_cmd(*this, *this, matmul_rows(*this, *this, batched()), graphdef_weights(), r);
        });
    }

protected:
    virtual bool batched() const { return false; }
    // Operands used as they stand: a transposed operand would be multiplied wrongly.
    void refuse_flags(const char* first, const char* second) {
        // An absent flag counts as false. The first one that is set stops the operator: a MatMul
        // node with `transpose_b` true fails with "MatMul with transpose_b is not supported" after
        // its name.
        for (const char* flag : {first, second})
            if (has_node_attr(*this, flag) && attr_bool(*this, flag))
                fail("[ERROR] " + name_ + " " + type_ + " with " + flag + " is not supported");
    }
};

// The bias is fixed at compile time, so the input count (3 or 2), the content step, the weights
// and both counts cannot disagree about it.
template <bool HasBiasAdd>
class MatMul : public OpsMatMulBase {
public:
    MatMul(const OpArgs& args, const char* type) : OpsMatMulBase(args) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        is_resident_ = false;
    }
    bool gen_shape() override {
        // Flags are checked only once every input has a shape. Until then the answer is false, and
        // an unsupported flag is not yet reported.
        if (!every_input_shaped(*this)) return false;
        refuse_flags("transpose_a", "transpose_b");
        return matmul_gen_shape(*this, *this);
    }
    void prepare_content() override { matmul_prepare_content(*this, HasBiasAdd); }
    void update_weights() override { update_weights_of(shape_of(*this, 0), HasBiasAdd); }
    void write_op_cmd() override { OpsMatMulBase::write_op_cmd(); }
    int64_t get_weights_num() override { return matmul_weights_num(*this, HasBiasAdd); }
    int64_t get_flops() override { return matmul_flops(*this, shape_of(*this, 0), HasBiasAdd); }
};

struct OpsMatMul : MatMul<false> {
    explicit OpsMatMul(const OpArgs& args) : MatMul(args, "MatMul") {}
};
struct OpsMatMulBiasAdd : MatMul<true> {
    explicit OpsMatMulBiasAdd(const OpArgs& args) : MatMul(args, "MatMulBiasAdd") {}
};

// Data of rank n >= 2 times one [K, N] weight: the leading dimensions fold into rows.
struct OpsBatchMatMulV2 : OpsMatMulBase {
    explicit OpsBatchMatMulV2(const OpArgs& args) : OpsMatMulBase(args) {
        NPU_NPU_OP(2, "BatchMatMulV2");
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        // The batched node names its flags differently from MatMul, but they are refused in the
        // same way.
        refuse_flags("adj_x", "adj_y");
        return batch_matmul_gen_shape(*this, *this);
    }
    void prepare_content() override { batch_matmul_prepare_content(*this, *this); }
    // Uses the folded shape, as `write_op_cmd` does through `batched()`, so both steps see the
    // same rows. For example, data [2, 3, 4] with a [4, 5] weight has 2·3 = 6 rows, and its FLOPs
    // come to 2·6·4·5 = 240. The fixed false means no bias.
    void update_weights() override { update_weights_of(matmul_rows(*this, *this, true), false); }
    void write_op_cmd() override { OpsMatMulBase::write_op_cmd(); }
    int64_t get_weights_num() override { return matmul_weights_num(*this, false); }
    // Counted over the folded rows: 2·R·K·N for every rank.
    int64_t get_flops() override { return matmul_flops(*this, data_shape ? *data_shape : shape_of(*this, 0), false); }

protected:
    bool batched() const override { return true; }
};

template <class T>
void bind_matmul_op(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsMatMulBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
    // `_data_shape` is exposed on the batched class alone, the one that counts its FLOPs from the
    // folded shape.
    if constexpr (std::is_same_v<T, OpsBatchMatMulV2>) def_optional(cls, "_data_shape", &T::data_shape);
}

}  // namespace

void bind_matmul(py::module_& m) {
    using B = OpsMatMulBase;
    auto base = op_class<B, Operator>(m, "OpsMatMulBase");
    def_constructor(base);
    // Takes the data shape from the caller and goes straight to the shape computation. The check
    // for unshaped inputs and the flag refusal belong to the subclasses' `gen_shape` and are not
    // run here.
    base.def("_gen_shape", [](B& op, py::object data_shape) {
        return matmul_gen_shape_of(op, op, to_int_vector(data_shape, "data_shape"));
    }, py::arg("data_shape"));
    base.def("_update_weights", [](B& op, py::object data_shape, bool has_biasadd) {
        op.update_weights_of(to_int_vector(data_shape, "data_shape"), has_biasadd);
    }, py::arg("data_shape"), py::arg("has_biasadd"));
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd"});
    // The base class does not know whether there is a bias, so the host has to say so. The
    // subclasses bind the same two names without an argument, which hides these on their objects.
    base.def("get_weights_num", [](B& op, bool has_biasadd) { return matmul_weights_num(op, has_biasadd); },
             py::arg("has_biasadd"));
    base.def("get_flops", [](B& op, bool has_biasadd) { return matmul_flops(op, shape_of(op, 0), has_biasadd); },
             py::arg("has_biasadd"));
    def_flag(base, "_frozen_weight", &B::frozen_weight);

    // The three classes come after the base, which pybind11 must already know. They inherit
    // `acquire_tmp_size` and `_frozen_weight` from it.
    bind_matmul_op<OpsMatMul>(m, "OpsMatMul");
    bind_matmul_op<OpsBatchMatMulV2>(m, "OpsBatchMatMulV2");
    bind_matmul_op<OpsMatMulBiasAdd>(m, "OpsMatMulBiasAdd");
}

}  // namespace npu::ops
