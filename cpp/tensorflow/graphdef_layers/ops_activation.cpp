// Activations: Relu, Relu6, Selu, Sigmoid, Tanh.
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsActiveBase : public Operator {
public:
    OpsActiveBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    NPU_PENDING_HOOK(bool, OpsActiveBase, gen_shape)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

template <const char* Type>
class Activation : public OpsActiveBase {
public:
    Activation(const OpArgs& args) : OpsActiveBase(args) { type_ = Type; }
    void prepare_content() override { pending(std::string("Ops") + Type + ".prepare_content"); }
    void write_op_cmd() override { pending(std::string("Ops") + Type + ".write_op_cmd"); }
};

constexpr char RELU[] = "Relu", RELU6[] = "Relu6", SELU[] = "Selu", SIGMOID[] = "Sigmoid", TANH[] = "Tanh";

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
    def_hooks(base, {"gen_shape", "get_weights_num", "get_flops"});

    bind_activation_op<RELU>(m, "OpsRelu", nullptr);
    bind_activation_op<RELU6>(m, "OpsRelu6", nullptr);
    bind_activation_op<SELU>(m, "OpsSelu", nullptr);
    bind_activation_op<SIGMOID>(m, "OpsSigmoid", "result = 1 / (1 + exp(-x))");
    bind_activation_op<TANH>(m, "OpsTanh", nullptr);
}

}  // namespace npu::ops
