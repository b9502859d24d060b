// The data-format decisions of the PyTorch operators, as plain C++: whether a layout
// permute stands between an input operator and its consumer, and which data format
// ("NS", channels last as the NPU computes; "SAME", the source model's) the consumer's
// output takes. The host edge reads the operators and records the permutes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::layout {

inline constexpr char NS[] = "NS";
inline constexpr char SAME[] = "SAME";

struct Decision {
    bool need_permute;
    std::string data_format;  // the consumer's own
};

// The common decision over an operator's layout type and one input's data format:
// LayoutRelate computes in NS, Forbidden in SAME, LayoutIndependent keeps the input's.
// SpecForbidden and any other layout type are refused naming `op_type`, an input format
// other than NS and SAME naming the input.
Decision input_permute(const std::string& layout_type, const std::string& op_type, const std::string& input_name,
                       const std::string& input_format);

// The Copy rule's decision: always SAME; by the input's layout type first, by its format
// where the layout type leaves it open.
Decision copy_input_permute(const std::string& input_layout, const std::string& input_name,
                            const std::string& input_format);

// The format the consumers favour: a LayoutRelate consumer votes NS, a Forbidden or
// SpecForbidden one SAME, a LayoutIndependent one nothing; a tie gives NS. A consumer of
// another layout type is refused naming `op_name`, the operator voted for.
std::string consumer_format(const std::vector<std::string>& consumer_layouts, const std::string& op_name);

// An input of an arithmetic or concat operator: its operator's name and data format, and
// whether its value is known at compile time.
struct Operand {
    std::string op_name, data_format;
    bool is_const = false;
    std::vector<int64_t> shape;
};

// An arithmetic operator's choice: one decision per input position, and its data format.
struct Choice {
    std::vector<bool> need_permute;
    std::string data_format;
};

// Add, Mul, Sub (and Div): the operand known at compile time takes the permute, else the
// consumers decide. The operands' shapes must agree once the shorter is padded with
// leading 1s (`cmd_type` names the operator type in that refusal), but for a single value
// (nothing moves), a broadcast between two operands in the model's layout (nothing moves),
// and a channel vector [1, C, 1, 1] or [1, C, 1] of the TensorVector form (`cmd_op`),
// which runs along the last axis: both operands and the result are then held channels
// last. An operand whose data format is neither NS nor SAME is refused naming its operator.
Choice arith_permute(const Operand& in0, const Operand& in1, int small_index, const std::string& cmd_op,
                     const std::vector<std::string>& consumer_layouts, const std::string& op_name,
                     const std::string& cmd_type);

// Concat: the run-time inputs vote, the consumers break a tie, an all-constant concat
// keeps its first input's format; every input held otherwise takes a permute. A join of
// inputs of one or two dimensions, which has no channels-last form, is held SAME. An input
// whose data format is neither NS nor SAME is refused naming its operator.
Choice concat_permute(const std::vector<Operand>& inputs, const std::vector<std::string>& consumer_layouts,
                      const std::string& op_name);

}  // namespace npu::layout
