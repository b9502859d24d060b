// Activations on the host: OpsActiveBase, the activation classes and OpsSeluNeg over the
// hook bodies of activation.cpp.
#include "activation.hpp"
#include "bind_family_support.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

// Wraps the activation hook bodies as host operators around one shared base. The base does the
// shape step, claims constant inputs and reports zero weights and operations. A template adds the
// value and command steps and passes its type name to the shared bodies, which is how they tell
// Relu from Tanh. SeluNeg takes two inputs and adds a temporary-buffer step. bind_activation
// registers the base first, so the concrete classes inherit its hooks in Python.
class OpsActiveBase : public Operator {
public:
    OpsActiveBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override { return activation_gen_shape(*this); }
    // A constant input is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Named arrays, since a string literal cannot be a template argument. Each array makes Activation
// a distinct C++ type, which pybind11 needs because it registers a C++ type only once.
constexpr char RELU[] = "Relu", RELU6[] = "Relu6", SELU[] = "Selu", SIGMOID[] = "Sigmoid", TANH[] = "Tanh";

template <const char* Type>
class Activation : public OpsActiveBase {
public:
    Activation(const OpArgs& args) : OpsActiveBase(args) { type_ = Type; }
    // Computed in double precision from the input's value, the whole array at once.
    void prepare_content() override { activation_prepare_content(*this, Type); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) { activation_write_op_cmd(*this, Type, r); });
    }
};

class OpsSeluNeg : public OpsActiveBase {
public:
    OpsSeluNeg(const OpArgs& args) : OpsActiveBase(args) {
        // Runs after the base constructor, so it replaces the base's count of one.
        input_num_ = 2;
        type_ = "SeluNeg";
    }
    void prepare_content() override { selu_neg_prepare_content(*this); }
    void acquire_tmp_size() override { selu_neg_acquire_tmp_size(*this); }
    void write_op_cmd() override {
        // Built apart from request_record: an empty request returns before the merge, and the
        // record stays as it was.
        lower::RequestRecord request;
        selu_neg_write_op_cmd(*this, request);
        if (request.empty()) return;
        request_record.merge(request);
    }
};

template <const char* Type>
void bind_activation_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<Activation<Type>, OpsActiveBase>(m, name, doc);
    def_constructor(cls);
    def_hooks(cls, {"prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_activation(py::module_& m) {
    auto base = op_class<OpsActiveBase, Operator>(m, "OpsActiveBase");
    def_constructor(base);
    def_hooks(base, {"gen_shape", "update_weights", "get_weights_num", "get_flops"});

    bind_activation_op<RELU>(m, "OpsRelu", nullptr);
    bind_activation_op<RELU6>(m, "OpsRelu6", nullptr);
    bind_activation_op<SELU>(m, "OpsSelu", nullptr);
    bind_activation_op<SIGMOID>(m, "OpsSigmoid", "result = 1 / (1 + exp(-x))");
    bind_activation_op<TANH>(m, "OpsTanh", nullptr);

    auto selu_neg = op_class<OpsSeluNeg, OpsActiveBase>(m, "OpsSeluNeg");
    def_constructor(selu_neg);
    def_hooks(selu_neg, {"prepare_content", "acquire_tmp_size", "write_op_cmd"});
}

}  // namespace npu::ops
