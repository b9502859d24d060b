// The three tables of the PyTorch operator factories, as plain data: the TorchScript node
// kinds with the names of their converter and inference function, the operator notes the
// supported-operator listing shows, and the NPU operator types with their classes.
#pragma once

#include <cstddef>

namespace npu::torch_ops::tables {

struct NodeKind {
    const char* kind;
    const char* converter;  // null: the kind makes no operator
    const char* inference;
};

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
