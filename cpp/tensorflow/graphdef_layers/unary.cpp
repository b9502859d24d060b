// One-input math: each member's element function, command form and FLOP formula.
#include "unary.hpp"

#include <cmath>

#include "elementwise_support.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

// What one member of the family computes and how it reaches the NPU.
struct UnaryKind {
    const char* command;                    // cmd_op after construction (null: set by the writer)
    double (*fold)(double);                 // the compile-time value of one element
    int64_t (*flops)(const lower::Shape&);  // its FLOPs by the input's shape, or null for none
    bool own_writer;                        // a scalar constant and calculation of its own
    double scalar;                          // that constant
    const char* calc_type;                  // that calculation
};

double exponential(double x) { return std::exp(x); }
double logarithm(double x) { return std::log(x); }
double square_root(double x) { return std::sqrt(x); }
double square(double x) { return x * x; }
double reciprocal(double x) { return 1.0 / x; }
double negative(double x) { return -x; }
double reciprocal_square_root(double x) { return 1.0 / std::sqrt(x); }

UnaryKind kind_of(const std::string& type) {
    if (type == "Exp") return {"TensorScalar", exponential, nullptr, false, 0.0, nullptr};
    // The exponential step of a split SELU's negative branch: Exp under a type of its own.
    if (type == "ExpTemp") return {"TensorScalar", exponential, nullptr, false, 0.0, nullptr};
    if (type == "Log") return {"TensorScalar", logarithm, nullptr, false, 0.0, nullptr};
    if (type == "Sqrt") return {"TensorScalar", square_root, lower::per_element_flops, true, 0.5, "Pow"};
    if (type == "Reciprocal") return {"TensorRScalar", reciprocal, lower::per_element_flops, true, 1.0, "RDiv"};
    if (type == "Neg") return {"TensorRScalar", negative, lower::per_element_flops, true, 0.0, "RSub"};
    // Square and Rsqrt write commands of their own kinds
    if (type == "Square") return {nullptr, square, lower::per_element_flops, true, 0.0, nullptr};
    if (type == "Rsqrt") return {nullptr, reciprocal_square_root, lower::rsqrt_flops, true, 0.0, nullptr};
    fail("[BUG] " + type + " is no one-input math operator");
}

// x · x as one ElementWise Mul with the input as both operands.
void square_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    if (writes_nothing(op)) return;
    op.cmd_op = "ElementWise";
    lower::BinaryForm f;
    f.calc_type = "Mul";
    f.data0_addr = f.data1_addr = input_addr(input_of(op, 0));
    f.shape = own_shape(op);
    f.out_addr = output_addr(op);
    lower::CommandRun run(op.cmd_addr);
    lower::tensor_binary(run, f, lower::hook_settings(op));
    lower::records::record(request, f);
    lower::store_run(op, run);
}

// 1 / sqrt(x): the square roots into the temporary buffer (Pow 0.5), then 1.0 divided by
// them. Written anew on every call.
void rsqrt_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    if (writes_nothing(op)) return;
    lower::CommandRun run(op.cmd_addr);
    lower::ScalarForm root;
    root.calc_type = "Pow";
    root.data_addr = input_addr(input_of(op, 0));
    root.scalar = fp16_code(0.5);
    root.shape = own_shape(op);
    root.out_addr = relative_in("DATA", op.tmp_addr);
    lower::tensor_scalar(run, root);
    lower::ScalarForm inverse;
    inverse.scalar_first = true;
    inverse.calc_type = "RDiv";
    inverse.data_addr = root.out_addr;
    inverse.scalar = fp16_code(1.0);
    inverse.shape = root.shape;
    inverse.out_addr = output_addr(op);
    lower::tensor_scalar(run, inverse);
    lower::store_run(op, run);
    lower::records::record(request, inverse);
    op.cmd_op = inverse.kind();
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
    if (static_cast<int64_t>(op.input_operators().size()) != op.input_num_)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input_ops error!");
    op.shape_ = shape_of(input_of(op, 0));
    op.size_ = checked_mul(shape_count(own_shape(op)), ir::F16_BYTES);
    return true;
}

void unary_prepare_content(ir::Operator& op, const std::string& type) { fold_unary(op, kind_of(type).fold); }

void unary_base_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    write_scalar_request(op, 0, op.type_, request);
}

void unary_write_op_cmd(ir::Operator& op, const std::string& type, lower::RequestRecord& request) {
    if (type == "Square") return square_write_op_cmd(op, request);
    if (type == "Rsqrt") return rsqrt_write_op_cmd(op, request);
    if (type == "ExpTemp") return exp_temp_write_op_cmd(op);
    const UnaryKind kind = kind_of(type);
    if (!kind.own_writer) return unary_base_write_op_cmd(op, request);
    write_scalar_request(op, fp16_code(kind.scalar), kind.calc_type, request);
}

void rsqrt_acquire_tmp_size(ir::Operator& op) {
    op.tmp_size = checked_mul(input_of(op, 0).element_count(), ir::F16_BYTES);
}

int64_t unary_flops(const ir::Operator& op, const std::string& type) {
    const UnaryKind kind = kind_of(type);
    return kind.flops ? kind.flops(shape_of(input_of(op, 0))) : 0;
}

}  // namespace npu::ops
