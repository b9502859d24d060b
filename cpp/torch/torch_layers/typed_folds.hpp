// Compile-time arithmetic over typed values as PyTorch computes it: the element type its
// type promotion gives two tensors (torch.result_type: a dimensioned operand's category wins
// over a zero-dimensional one's), the broadcast of their shapes, each operand converted to
// that type and the operation done in it (a true division of integers in float32, float16
// computed in float32 and rounded). Plain C++; the arithmetic operators' fold calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "ir/value_state.hpp"

namespace npu::torch_ops::fold {

using ir::ElementType;
using Shape = std::vector<int64_t>;

enum class Arith { Add, Sub, Mul, Div };

// The operation of an arithmetic operator type ("Add", "Sub", "Mul", "Div"); none for others.
std::optional<Arith> arith_of(const std::string& op_type);

// torch.promote_types of two element types; uint16 with another integer or bool, which
// PyTorch does not promote, is refused.
ElementType promote_types(ElementType a, ElementType b);

// torch.result_type of two tensors, each dimensioned or zero-dimensional (`zero_dim`): the
// dimensioned operands' promotion, unless a zero-dimensional operand is of a higher category
// (bool < integer < floating), which then takes part.
ElementType result_type(ElementType a, bool a_zero_dim, ElementType b, bool b_zero_dim);

// An operand as PyTorch sees it: its value in its dimensions (none: a zero-dimensional tensor).
struct Operand {
    const ir::Bulk& value;
    Shape dims;
};

// `a` `op` `b`, broadcast, in the element type PyTorch gives the result; flat in row-major
// order. A value that does not fill its dimensions, shapes that do not broadcast and a
// subtraction of bools are refused with PyTorch's messages.
ir::Bulk arith(Arith op, const Operand& a, const Operand& b);

// An arithmetic operator whose two inputs are known: marked prepared (first, as the hooks'
// order has it), then its value is input 0 `op` input 1. Nothing changes while an input is
// unknown.
void arith_prepare_content(ir::Operator& op, Arith kind);

}  // namespace npu::torch_ops::fold
