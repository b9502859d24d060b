// One-input math, planned once for every front end: the command form of each math type, the
// decompositions through scratch, and their commands. Plain C++.
//
// Exp and Log: TensorScalar of their own calculation; Sqrt: TensorScalar Pow 0.5; Square:
// ElementWise Mul of the input with itself; Reciprocal: TensorRScalar RDiv 1.0; Neg:
// TensorRScalar RSub 0.0. Rsqrt: x^0.5 into the scratch, then 1.0 divided by it; Abs:
// TensorScalar Maximum 0 and Minimum 0 into the scratch's two halves, then ElementWise Sub
// of the minima from the maxima (exact over every fp16 value; the square's root is not).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lowering/elementwise.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower::ops {

// A form's command kind, its calculation and its scalar (an fp16 code).
struct UnaryForm {
    std::string cmd_op, calc_type;
    int64_t scalar = 0;
};
// The one-command form of a math type; none for Rsqrt and Abs (commands through the
// scratch) and for a type that is no one-input math (the front end refuses it in its words).
std::optional<UnaryForm> unary_form(const std::string& type);
// Whether the type runs its commands through the scratch (Rsqrt, Abs).
bool runs_through_scratch(const std::string& type);
// The scratch bytes of a type over a tensor of `shape`: one fp16 intermediate for Rsqrt,
// two for Abs, none otherwise.
int64_t unary_scratch_bytes(const std::string& type, const Shape& shape);

// The one command of a form: TensorScalar or TensorRScalar with its scalar, or ElementWise
// with the input as both operands; any other form is refused.
using OneForm = std::variant<BinaryForm, ScalarForm>;
OneForm unary_command(CommandRun& run, const UnaryForm& f, int64_t data_addr, int64_t out_addr, const Shape& shape,
                      const Settings& s);
// The commands of a math type (its one form, or those of Rsqrt and Abs through the scratch
// at `tmp_addr`, `unary_scratch_bytes` long); gives the last command as placed.
OneForm unary_commands(CommandRun& run, const std::string& type, int64_t data_addr, int64_t tmp_addr,
                       int64_t out_addr, const Shape& shape, const Settings& s);

}  // namespace npu::lower::ops
