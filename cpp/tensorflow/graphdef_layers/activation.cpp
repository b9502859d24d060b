// Activations: each is one "Active" request on the NPU, or its value at compile time when
// its input's value is known.
#include "activation.hpp"

#include <cmath>

#include "elementwise_support.hpp"
#include "fusion/graphdef_folds/fold_arithmetic.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/elementwise.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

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

ActivationKind kind_of(const std::string& type) {
    if (type == "Relu") return {"Relu", 0, relu};
    if (type == "Relu6") return {"Relu", 6, relu6};  // the command's Relu with the bound 6
    if (type == "Selu") return {"Selu", -1, selu};
    if (type == "Sigmoid") return {"Sigmoid", -1, sigmoid};
    return {"Tanh", -1, hyperbolic_tangent};
}

}  // namespace

bool activation_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "Active";
    require_input_count(op, op.type_, op.input_num_);
    op.shape_ = shape_of(input_of(op, 0));
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    return true;
}

void activation_prepare_content(ir::Operator& op, const std::string& type) { fold_unary(op, kind_of(type).fold); }

void activation_write_op_cmd(ir::Operator& op, const std::string& type, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        const ActivationKind kind = kind_of(type);
        lower::ActivationForm f;
        f.calc_type = kind.calc_type;
        f.relu_max_value = kind.relu_max;
        f.data_addr = input_addr(op, input_of(op, 0));
        f.out_addr = output_addr(op);
        f.shape = own_shape(op);
        lower::activation(run, f);
        lower::records::record(request, f);
    });
}

void selu_neg_prepare_content(ir::Operator& op) {
    fold_unary(op, [](double x) { return folds::SELU_NEG_SCALE_ALPHA * (std::exp(-relu(-x)) - 1.0); });
}

void selu_neg_acquire_tmp_size(ir::Operator& op) {
    op.tmp_size = writes_nothing(op) ? 0 : checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
}

// That is minus the SELU of min(x, 0), so the NPU computes it with three commands
// through one temporary buffer the size of the output:
//   Minimum(x, 0) -> output,  Selu(output) -> temporary,  0 - temporary -> output.
// No command reads its own output. The move constant is the offset a quantised look-up
// of the branch adds; the fp16 commands compute the branch directly and read it not.
void selu_neg_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        const Shape shape = own_shape(op);
        const int64_t tmp = lower::scratch_address(op);
        lower::ScalarForm minimum;
        minimum.calc_type = "Minimum";
        minimum.data_addr = input_addr(op, input_of(op, 0));
        minimum.out_addr = output_addr(op);
        minimum.scalar = fp16_code(0.0);
        minimum.shape = shape;
        lower::tensor_scalar(run, minimum);
        lower::ActivationForm selu;
        selu.calc_type = "Selu";
        selu.data_addr = output_addr(op);
        selu.out_addr = tmp;
        selu.shape = shape;
        lower::activation(run, selu);
        lower::ScalarForm negate;
        negate.scalar_first = true;
        negate.calc_type = "RSub";
        negate.data_addr = tmp;
        negate.out_addr = output_addr(op);
        negate.scalar = fp16_code(0.0);
        negate.shape = shape;
        lower::tensor_scalar(run, negate);
        // The record keeps the last request, as the other multi-command writers leave it.
        lower::records::record(request, negate);
        op.cmd_op = negate.kind();
    });
}

}  // namespace npu::ops
