// One-input math's plan: the forms of the math types and their commands.
#include "unary.hpp"

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/ops/commands.hpp"

namespace npu::lower::ops {
namespace {

const int64_t HALF = fp16::from_float(0.5f), ONE = fp16::from_float(1.0f);

BinaryForm square_command(CommandRun& run, int64_t data_addr, int64_t out_addr, const Shape& shape, const Settings& s) {
    return binary_command(run, false, "Mul", data_addr, data_addr, out_addr, shape, s);
}

}  // namespace

std::optional<UnaryForm> unary_form(const std::string& type) {
    if (type == "Exp") return UnaryForm{"TensorScalar", "Exp", 0};
    if (type == "Log") return UnaryForm{"TensorScalar", "Log", 0};
    if (type == "Sqrt") return UnaryForm{"TensorScalar", "Pow", HALF};
    if (type == "Square") return UnaryForm{"ElementWise", "Mul", 0};
    if (type == "Reciprocal") return UnaryForm{"TensorRScalar", "RDiv", ONE};
    if (type == "Neg") return UnaryForm{"TensorRScalar", "RSub", 0};
    return std::nullopt;
}

bool runs_two_commands(const std::string& type) { return type == "Rsqrt" || type == "Abs"; }

int64_t unary_scratch_bytes(const std::string& type, const Shape& shape) {
    return runs_two_commands(type) ? checked_mul(count_at_least_one(shape), ir::F16_BYTES) : 0;
}

OneForm unary_command(CommandRun& run, const UnaryForm& f, int64_t data_addr, int64_t out_addr, const Shape& shape,
                      const Settings& s) {
    if (f.cmd_op == "ElementWise") return square_command(run, data_addr, out_addr, shape, s);
    if (f.cmd_op == "TensorScalar" || f.cmd_op == "TensorRScalar")
        return scalar_command(run, f.cmd_op == "TensorRScalar", f.calc_type, f.scalar, data_addr, out_addr, shape);
    fail("[BUG] Cmd op type " + f.cmd_op + " error");
}

OneForm unary_commands(CommandRun& run, const std::string& type, int64_t data_addr, int64_t tmp_addr,
                       int64_t out_addr, const Shape& shape, const Settings& s) {
    if (type == "Rsqrt") {
        scalar_command(run, false, "Pow", HALF, data_addr, tmp_addr, shape);
        return scalar_command(run, true, "RDiv", ONE, tmp_addr, out_addr, shape);
    }
    if (type == "Abs") {
        square_command(run, data_addr, tmp_addr, shape, s);
        return scalar_command(run, false, "Pow", HALF, tmp_addr, out_addr, shape);
    }
    const std::optional<UnaryForm> f = unary_form(type);
    if (!f) fail("[BUG] " + type + " is no one-input math type");
    return unary_command(run, *f, data_addr, out_addr, shape, s);
}

}  // namespace npu::lower::ops
