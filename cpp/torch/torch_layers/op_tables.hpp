// The three tables of the PyTorch operator factories, as plain data: the TorchScript node
// kinds with the names of their converter and inference function, what their output is of
// their input's bytes and the role of each tensor operand, the operator notes the
// supported-operator listing shows, and the NPU operator types with their classes.
#pragma once

#include <cstddef>
#include <string>

namespace npu::torch_ops::tables {

// What a node's output is of its first input's bytes: values it computes (or copies), the
// same bytes in their order at another shape (a view: `view`, `reshape`, `squeeze`,
// `unsqueeze`, `flatten`), a range of them (a part of the bytes: `select`, `slice`,
// `narrow`, a `split` or `chunk` piece), or the same values in another order (`permute`,
// `transpose`, `t`). The rule by which
// the driver lays a constant out for its readers reads this column: a reader of a view reads
// the bytes of what it views, a reader of a range only that range.
enum class Bytes { Computed, InOrder, Range, Reordered };

// How a reader takes the operand of a role: as the run-time value it is (its data); as a
// value or a constant it reads as it lies or in a layout it states itself (an arithmetic
// operand, a recurrent layer's initial state); as a constant laid out in the reader's own
// layout while compiling (a kernel, a product's weight, a bias, slopes), where a value that
// holds nothing while compiling (a slice of a parameter) is read as torch's value of it, a
// constant of its own; or as a constant the reader folds while compiling (a batch norm's
// scale, shift, mean and variance), where every computed value is read so.
enum class Takes { RunTime, Value, Laid, Folded };

// One tensor operand of a node kind: its role ("kernel", "bias", ...) and how it is taken.
struct Operand {
    const char* role = nullptr;  // null: past the kind's last operand
    Takes takes = Takes::RunTime;
};
inline constexpr size_t MAX_OPERANDS = 5;

// A node kind's row. `operands` are its tensor inputs in the node's order, as its operator
// reads them in the same order; an operand that is a list (a recurrent layer's weights)
// stands last, and each tensor of it takes that operand's role. A kind that reads no
// constant in a role of its own lists none.
struct NodeKind {
    const char* kind;
    const char* converter;  // null: the kind makes no operator
    const char* inference;
    Bytes bytes = Bytes::Computed;
    Operand operands[MAX_OPERANDS] = {};
};

// The column's value as the factory's kind table gives it ("operands": role, how it is taken):
// "run time", "value", "laid out", "folded".
inline const char* takes_name(Takes takes) {
    static const char* const names[] = {"run time", "value", "laid out", "folded"};
    return names[static_cast<size_t>(takes)];
}

// The row of the node kind `kind`, or null when the table has none.
const NodeKind* node_kind(const std::string& kind);

// The column's value as the factory's kind table gives it ("bytes"): "" (computed),
// "in order", "range", "reordered".
inline const char* bytes_name(Bytes bytes) {
    static const char* const names[] = {"", "in order", "range", "reordered"};
    return names[static_cast<size_t>(bytes)];
}

struct OperatorNote {
    const char* name;
    const char* api;
    const char* note;
};

struct NpuType {
    const char* type;
    const char* class_name;
};

extern const NodeKind NODE_KINDS[];
extern const size_t NODE_KIND_COUNT;
extern const OperatorNote OPERATOR_NOTES[];
extern const size_t OPERATOR_NOTE_COUNT;
extern const NpuType NPU_TYPES[];
extern const size_t NPU_TYPE_COUNT;

}  // namespace npu::torch_ops::tables
