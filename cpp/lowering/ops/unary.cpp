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

int64_t fp16_bytes(const Shape& shape) { return checked_mul(count_at_least_one(shape), ir::F16_BYTES); }

// |x| as max(x, 0) - min(x, 0): one of the two is zero and the other x itself, so the
// difference is x or -x, exact for every fp16 value (infinities and the smallest
// subnormals included), where the square's root would overflow past 256 and lose what
// lies below 2^-12. The maxima lie in the scratch's first half, the minima in its second.
BinaryForm absolute_commands(CommandRun& run, int64_t data_addr, int64_t tmp_addr, int64_t out_addr,
                             const Shape& shape, const Settings& s) {
    const int64_t minima = checked_add(tmp_addr, fp16_bytes(shape));
    scalar_command(run, false, "Maximum", 0, data_addr, tmp_addr, shape);
    scalar_command(run, false, "Minimum", 0, data_addr, minima, shape);
    return binary_command(run, false, "Sub", tmp_addr, minima, out_addr, shape, s);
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

bool runs_through_scratch(const std::string& type) { return type == "Rsqrt" || type == "Abs"; }

int64_t unary_scratch_bytes(const std::string& type, const Shape& shape) {
    if (type == "Abs") return checked_mul(fp16_bytes(shape), 2);
    return type == "Rsqrt" ? fp16_bytes(shape) : 0;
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
    if (type == "Abs") return absolute_commands(run, data_addr, tmp_addr, out_addr, shape, s);
    const std::optional<UnaryForm> f = unary_form(type);
    if (!f) fail("[BUG] " + type + " is no one-input math type");
    return unary_command(run, *f, data_addr, out_addr, shape, s);
}

}  // namespace npu::lower::ops
