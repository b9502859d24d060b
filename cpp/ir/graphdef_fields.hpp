// The GraphDef schema's field numbers (graph.proto, node_def.proto, attr_value.proto,
// tensor.proto, tensor_shape.proto, op_def.proto) that the compile's readers and the load's
// rewrites read and write (node_def_record.hpp reads a NodeDef by them). Plain C++.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/wire_format.hpp"

namespace npu::graphdef {

constexpr uint64_t GRAPH_NODE = 1, GRAPH_LIBRARY = 2, GRAPH_VERSION = 3, GRAPH_VERSIONS = 4, GRAPH_DEBUG_INFO = 5;
constexpr uint64_t VERSIONS_PRODUCER = 1, VERSIONS_MIN_CONSUMER = 2, VERSIONS_BAD_CONSUMERS = 3;
constexpr uint64_t NODE_NAME = 1, NODE_OP = 2, NODE_INPUT = 3, NODE_DEVICE = 4, NODE_ATTR = 5, NODE_FULL_TYPE = 7;
constexpr uint64_t ENTRY_KEY = 1, ENTRY_VALUE = 2;  // a map entry
constexpr uint64_t ATTR_LIST = 1, ATTR_S = 2, ATTR_I = 3, ATTR_F = 4, ATTR_B = 5, ATTR_TYPE = 6, ATTR_SHAPE = 7,
                   ATTR_TENSOR = 8, ATTR_PLACEHOLDER = 9, ATTR_FUNC = 10;
constexpr uint64_t LIST_S = 2, LIST_I = 3, LIST_F = 4, LIST_B = 5, LIST_TYPE = 6, LIST_SHAPE = 7, LIST_TENSOR = 8,
                   LIST_FUNC = 9;
constexpr uint64_t SHAPE_DIM = 2, SHAPE_UNKNOWN_RANK = 3, DIM_SIZE = 1;
constexpr uint64_t TENSOR_DTYPE = 1, TENSOR_SHAPE = 2, TENSOR_CONTENT = 4, TENSOR_FLOAT_VAL = 5,
                   TENSOR_DOUBLE_VAL = 6, TENSOR_INT_VAL = 7, TENSOR_INT64_VAL = 10, TENSOR_BOOL_VAL = 11,
                   TENSOR_HALF_VAL = 13;
constexpr uint64_t OP_LIST_OP = 1;  // an OpList's OpDefs
constexpr uint64_t OP_NAME = 1, OP_INPUT_ARG = 2, OP_OUTPUT_ARG = 3, OP_ATTR = 4;
constexpr uint64_t ARG_TYPE = 3, ARG_TYPE_ATTR = 4, ARG_NUMBER_ATTR = 5, ARG_TYPE_LIST_ATTR = 6;
constexpr uint64_t ATTR_DEF_NAME = 1, ATTR_DEF_TYPE = 2, ATTR_DEF_DEFAULT = 3, ATTR_DEF_HAS_MINIMUM = 5,
                   ATTR_DEF_MINIMUM = 6, ATTR_DEF_ALLOWED = 7;

// The repeated field of a TensorProto that holds the values of an element type, as its
// number and wire type (of one value: a packed field of a scalar type is length-delimited).
struct TensorValueField {
    const char* name;
    uint64_t number;
    int wire;
};
inline const TensorValueField* tensor_value_field(std::string_view name) {
    static const TensorValueField FIELDS[] = {
        {"float_val", 5, wire::FIXED32},    {"double_val", 6, wire::FIXED64},  {"int_val", 7, wire::VARINT},
        {"string_val", 8, wire::LENGTH},    {"scomplex_val", 9, wire::FIXED32}, {"int64_val", 10, wire::VARINT},
        {"bool_val", 11, wire::VARINT},     {"dcomplex_val", 12, wire::FIXED64}, {"half_val", 13, wire::VARINT},
        {"resource_handle_val", 14, wire::LENGTH}, {"variant_val", 15, wire::LENGTH},
        {"uint32_val", 16, wire::VARINT},   {"uint64_val", 17, wire::VARINT},
    };
    for (const TensorValueField& f : FIELDS)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace npu::graphdef
