// One-input math, planned once for every front end: the command form of each math type, the
// two-command decompositions through scratch, and their commands. Plain C++.
//
// Exp and Log: TensorScalar of their own calculation; Sqrt: TensorScalar Pow 0.5; Square:
// ElementWise Mul of the input with itself; Reciprocal: TensorRScalar RDiv 1.0; Neg:
// TensorRScalar RSub 0.0. Rsqrt: x^0.5 into the scratch, then 1.0 divided by it; Abs:
// (x * x)^0.5 through the scratch.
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
// The one-command form of a math type; none for Rsqrt and Abs (two commands) and for a
// type that is no one-input math (the front end refuses it in its words).
std::optional<UnaryForm> unary_form(const std::string& type);
// Whether the type runs two commands through the scratch (Rsqrt, Abs).
bool runs_two_commands(const std::string& type);
// The scratch bytes of a type over a tensor of `shape`: the intermediate of the two-command
// types, none otherwise.
int64_t unary_scratch_bytes(const std::string& type, const Shape& shape);

// The one command of a form: TensorScalar or TensorRScalar with its scalar, or ElementWise
// with the input as both operands; any other form is refused.
using OneForm = std::variant<BinaryForm, ScalarForm>;
OneForm unary_command(CommandRun& run, const UnaryForm& f, int64_t data_addr, int64_t out_addr, const Shape& shape,
                      const Settings& s);
// The commands of a math type (its one form, or the two of Rsqrt and Abs through the scratch
// at `tmp_addr`); gives the last command as placed.
OneForm unary_commands(CommandRun& run, const std::string& type, int64_t data_addr, int64_t tmp_addr,
                       int64_t out_addr, const Shape& shape, const Settings& s);

}  // namespace npu::lower::ops
