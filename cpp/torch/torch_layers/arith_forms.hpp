// The command form of a two-operand arithmetic operator (Add, Sub, Mul, Div) and the
// preparation of its operands, in plain C++ over the operand shapes: which form the
// operator emits ("ElementWise", "TensorVector", "TensorScalar", "TensorRScalar"),
// whether the small run-time operand is first expanded by a command, and whether a
// constant small operand is broadcast to the large shape while compiling. Shapes no form
// serves are refused with a message naming the operator type and both operand shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::torch_ops::arith {

// The attribute under which an arithmetic converter hands the front end the layouts it reads
// its constant operands in ({operand name: {"shape", "value"}}), where they differ from the
// operands' records; the front end takes it off the operator (bind_constant_layouts.hpp).
inline constexpr char CONSTANT_READ_LAYOUTS[] = "constant_read_layouts";

using Shape = std::vector<int64_t>;

struct Form {
    std::string cmd_op;
    bool need_expand_cmd = false;  // the small run-time operand is expanded by a command first
    bool need_broadcast = false;   // the constant small operand is broadcast while compiling
};

// The form of operands `in0` and `in1` (of one rank), split into `small` and `large`;
// `small_known`: the small operand is a constant. `cmd_type` names the operator in the
// refusals. Operand shapes of two constant tensors that do not broadcast are not refused:
// `warning` then receives the line to print, and the form follows the shapes.
Form choose_form(const Shape& in0, const Shape& in1, const Shape& small, const Shape& large, bool small_known,
                 const std::string& cmd_type, std::string& warning);

// How the operands of one arithmetic node are prepared.
struct OperandPlan {
    Shape in0, in1;          // both shapes with leading 1s up to the longer rank
    int large_index = 0;     // the large operand's position; the other is the small one
};

// Refuses an output that broadcasts both operands, brings both shapes to the longer rank
// and splits large from small (operand 0 the large one on equal shapes).
OperandPlan extend_operands(const std::string& op_type, const Shape& in0, const Shape& in1, const Shape& output);

// The form of the extended operands: a constant one-element first operand of Sub or Div
// is the reversed scalar; any other pair is choose_form's.
Form operand_form(const std::string& op_type, const OperandPlan& plan, bool in0_known, bool in1_known,
                  std::string& warning);

}  // namespace npu::torch_ops::arith
