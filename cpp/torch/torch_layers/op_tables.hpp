// The three tables of the PyTorch operator factories, as plain data: the TorchScript node
// kinds with the names of their converter and inference function and what their output is of
// their input's bytes, the operator notes the supported-operator listing shows, and the NPU
// operator types with their classes.
#pragma once

#include <cstddef>
#include <string>

namespace npu::torch_ops::tables {

// What a node's output is of its first input's bytes: values it computes (or copies), the
// same bytes in their order at another shape (a view: `view`, `reshape`, `squeeze`,
// `unsqueeze`, `flatten`), a range of them (a part of the bytes: `select`, `slice`,
// `split`), or the same values in another order (`permute`, `transpose`). The rule by which
// the driver lays a constant out for its readers reads this column: a reader of a view reads
// the bytes of what it views, a reader of a range only that range.
enum class Bytes { Computed, InOrder, Range, Reordered };

struct NodeKind {
    const char* kind;
    const char* converter;  // null: the kind makes no operator
    const char* inference;
    Bytes bytes = Bytes::Computed;
};

// The column's value as the factory's kind table gives it ("bytes"), which the driver reads
// there: "" (computed), "in order", "range", "reordered".
inline const char* bytes_name(Bytes bytes) {
    static const char* const names[] = {"", "in order", "range", "reordered"};
    return names[static_cast<size_t>(bytes)];
}
// The column's value of that name (an unknown name: computed).
inline Bytes bytes_named(const std::string& name) {
    for (Bytes b : {Bytes::InOrder, Bytes::Range, Bytes::Reordered})
        if (name == bytes_name(b)) return b;
    return Bytes::Computed;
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
