// Activations: Relu, Relu6, Selu, Sigmoid, Tanh. Each is one "Active" request on the
// NPU, or its value at compile time when its input's value is known. SeluNeg is the
// negative branch of a split SELU that a fusion pattern gathered into one operator.
#include <cmath>

#include "elementwise_support.hpp"
#include "lowered_records.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

class OpsActiveBase : public Operator {
public:
    OpsActiveBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Active";
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " " + type_ + " input_ops error!");
        shape_ = shape_of(input(0));
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

namespace activation_calc {

// The SELU constants TensorFlow uses.
constexpr double SELU_ALPHA = 1.6732632423543772848170429916717;
constexpr double SELU_SCALE = 1.0507009873554804934193349852946;

struct ActivationKind {
    const char* calc_type;  // what the activation command computes
    int relu_max = -1;      // the Relu bound the command takes, or none
    double (*fold)(double);
};

// The maximum with 0 (and the minimum with 6): a NaN stays NaN, as numpy keeps it.
double relu(double x) { return std::isnan(x) ? x : (x < 0.0 ? 0.0 : x); }
double relu6(double x) { return std::isnan(x) ? x : (x < 0.0 ? 0.0 : (x > 6.0 ? 6.0 : x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double selu(double x) { return x > 0.0 ? SELU_SCALE * x : SELU_SCALE * SELU_ALPHA * std::expm1(x); }
double hyperbolic_tangent(double x) { return std::tanh(x); }

constexpr char RELU[] = "Relu", RELU6[] = "Relu6", SELU[] = "Selu", SIGMOID[] = "Sigmoid", TANH[] = "Tanh";

ActivationKind kind_of(const std::string& type) {
    if (type == RELU) return {"Relu", 0, relu};
    if (type == RELU6) return {"Relu", 6, relu6};  // the command's Relu with the bound 6
    if (type == SELU) return {"Selu", -1, selu};
    if (type == SIGMOID) return {"Sigmoid", -1, sigmoid};
    return {"Tanh", -1, hyperbolic_tangent};
}

}  // namespace activation_calc
using namespace activation_calc;

template <const char* Type>
class Activation : public OpsActiveBase {
public:
    Activation(const OpArgs& args) : OpsActiveBase(args) { type_ = Type; }
    // Computed in double precision from the input's value, the whole array at once.
    void prepare_content() override { fold_unary(*this, kind_of(Type).fold); }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        const ActivationKind kind = kind_of(Type);
        lower::ActivationForm f;
        f.calc_type = kind.calc_type;
        f.relu_max_value = kind.relu_max;
        f.data_addr = input_addr(input(0));
        f.out_addr = output_addr(*this);
        f.shape = own_shape(*this);
        lower::CommandRun run(cmd_addr);
        lower::activation(run, f);
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, f);
        store_run(*this, run);
    }
};

// SeluNeg: (-scale * alpha) * (exp(-relu(-x)) - 1), from its inputs [x, move constant].
// That is minus the SELU of min(x, 0), so the NPU computes it with three commands
// through one temporary buffer the size of the output:
//   Minimum(x, 0) -> output,  Selu(output) -> temporary,  0 - temporary -> output.
// No command reads its own output. The move constant is the offset a quantised
// look-up of the branch adds; the fp16 commands compute the branch directly and read
// it not.
class OpsSeluNeg : public OpsActiveBase {
public:
    // -scale * alpha as the split graph holds it: rounded to single precision.
    static constexpr double NEG_SCALE_ALPHA = -1.7580993175506592;
    OpsSeluNeg(const OpArgs& args) : OpsActiveBase(args) {
        input_num_ = 2;
        type_ = "SeluNeg";
    }
    void prepare_content() override {
        fold_unary(*this, [](double x) { return NEG_SCALE_ALPHA * (std::exp(-relu(-x)) - 1.0); });
    }
    void acquire_tmp_size() override {
        tmp_size = writes_nothing(*this) ? 0 : checked_mul(shape_count(own_shape(*this)), F16_BYTES);
    }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        const Shape shape = own_shape(*this);
        const int64_t tmp = relative_in("DATA", tmp_addr);
        lower::CommandRun run(cmd_addr);
        lower::ScalarForm minimum;
        minimum.calc_type = "Minimum";
        minimum.data_addr = input_addr(input(0));
        minimum.out_addr = output_addr(*this);
        minimum.scalar = fp16_code(0.0);
        minimum.shape = shape;
        lower::tensor_scalar(run, minimum);
        lower::ActivationForm selu;
        selu.calc_type = "Selu";
        selu.data_addr = output_addr(*this);
        selu.out_addr = tmp;
        selu.shape = shape;
        lower::activation(run, selu);
        lower::ScalarForm negate;
        negate.scalar_first = true;
        negate.calc_type = "RSub";
        negate.data_addr = tmp;
        negate.out_addr = output_addr(*this);
        negate.scalar = fp16_code(0.0);
        negate.shape = shape;
        lower::tensor_scalar(run, negate);
        store_run(*this, run);
        // The record keeps the last request, as the other multi-command writers leave it.
        py::dict attrs = records::command_attrs(*this).attr("copy")();
        records::record(attrs, negate);
        cmd_attrs_ = attrs;
        cmd_op = negate.kind();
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
    def_hooks(base, {"gen_shape", "get_weights_num", "get_flops"});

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
