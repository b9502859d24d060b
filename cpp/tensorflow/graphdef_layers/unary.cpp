// One-input math: each member's element function, command form and FLOP formula.
#include "unary.hpp"

#include <cmath>
#include <variant>

#include "elementwise_support.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/flops.hpp"
#include "lowering/ops/unary.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

// What one member of the family computes at compile time and counts; its commands are
// the lowering's plan of one-input math (lowering/ops/unary.hpp).
struct UnaryKind {
    const char* command;                    // cmd_op after construction (null: set by the writer)
    double (*fold)(double);                 // the compile-time value of one element
    int64_t (*flops)(const lower::Shape&);  // its FLOPs by the input's shape, or null for none
};

double exponential(double x) { return std::exp(x); }
double logarithm(double x) { return std::log(x); }
double square_root(double x) { return std::sqrt(x); }
double square(double x) { return x * x; }
double reciprocal(double x) { return 1.0 / x; }
double negative(double x) { return -x; }
double reciprocal_square_root(double x) { return 1.0 / std::sqrt(x); }

UnaryKind kind_of(const std::string& type) {
    if (type == "Exp") return {"TensorScalar", exponential, nullptr};
    // The exponential step of a split SELU's negative branch: Exp under a type of its own.
    if (type == "ExpTemp") return {"TensorScalar", exponential, nullptr};
    if (type == "Log") return {"TensorScalar", logarithm, nullptr};
    if (type == "Sqrt") return {"TensorScalar", square_root, lower::per_element_flops};
    if (type == "Reciprocal") return {"TensorRScalar", reciprocal, lower::per_element_flops};
    if (type == "Neg") return {"TensorRScalar", negative, lower::per_element_flops};
    // Square and Rsqrt take the kinds of their commands when they write them
    if (type == "Square") return {nullptr, square, lower::per_element_flops};
    if (type == "Rsqrt") return {nullptr, reciprocal_square_root, lower::rsqrt_flops};
    fail("[BUG] " + type + " is no one-input math operator");
}

// The exponential step of a split SELU has no command of its own: the command generator's
// tensor-scalar modes name no "ExpTemp", and the SELU fold gathers the step into the
// SeluNeg operator with the rest of the negative branch. One left unfused is refused by
// name; a compile-time value writes nothing and passes.
void exp_temp_write_op_cmd(ir::Operator& op) {
    if (writes_nothing(op)) return;
    fail("[ERROR] " + op.name_ + " ExpTemp has no command of its own: it is the exponential of a split Selu, which "
         "runs only as the SeluNeg operator the SELU fold makes of the negative branch");
}

}  // namespace

const char* unary_command(const std::string& type) { return kind_of(type).command; }

bool unary_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, op.type_, op.input_num_);
    op.shape_ = shape_of(input_of(op, 0));
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    return true;
}

void unary_prepare_content(ir::Operator& op, const std::string& type) { fold_unary(op, kind_of(type).fold); }

void unary_base_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    write_scalar_request(op, 0, op.type_, request);
}

void unary_write_op_cmd(ir::Operator& op, const std::string& type, lower::RequestRecord& request) {
    if (type == "ExpTemp") return exp_temp_write_op_cmd(op);
    kind_of(type);  // a type of the family
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        // Rsqrt's square roots wait in the temporary buffer; no other type has one.
        const int64_t tmp = lower::ops::runs_through_scratch(type) ? lower::scratch_address(op) : 0;
        const lower::ops::OneForm last =
            lower::ops::unary_commands(run, type, input_addr(op, input_of(op, 0)), tmp, output_addr(op), own_shape(op), s);
        std::visit([&](const auto& placed) { lower::records::record(request, placed); }, last);
        if (type == "Square") op.cmd_op = "ElementWise";
        if (type == "Rsqrt") op.cmd_op = std::get<lower::ScalarForm>(last).kind();
    });
}

void rsqrt_acquire_tmp_size(ir::Operator& op) {
    op.tmp_size = lower::ops::unary_scratch_bytes("Rsqrt", shape_of(input_of(op, 0)));
}

int64_t unary_flops(const ir::Operator& op, const std::string& type) {
    const UnaryKind kind = kind_of(type);
    return kind.flops ? kind.flops(shape_of(input_of(op, 0))) : 0;
}

}  // namespace npu::ops
