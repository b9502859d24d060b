// The GraphDef schema's field numbers that the rewrites read and write (graph.proto,
// node_def.proto, attr_value.proto, tensor.proto, tensor_shape.proto), and the reading of
// one AttrValue, which the node reader and the writer share.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire_format.hpp"

namespace npu::graphdef_rewrite {

constexpr uint64_t GRAPH_NODE = 1;
constexpr uint64_t NODE_NAME = 1, NODE_OP = 2, NODE_INPUT = 3, NODE_DEVICE = 4, NODE_ATTR = 5, NODE_FULL_TYPE = 7;
constexpr uint64_t ENTRY_KEY = 1, ENTRY_VALUE = 2;  // a map entry
constexpr uint64_t ATTR_LIST = 1, ATTR_S = 2, ATTR_I = 3, ATTR_F = 4, ATTR_B = 5, ATTR_TYPE = 6, ATTR_SHAPE = 7,
                   ATTR_TENSOR = 8, ATTR_PLACEHOLDER = 9, ATTR_FUNC = 10;
constexpr uint64_t LIST_S = 2, LIST_I = 3;
constexpr uint64_t SHAPE_DIM = 2, SHAPE_UNKNOWN_RANK = 3, DIM_SIZE = 1;
constexpr uint64_t TENSOR_DTYPE = 1, TENSOR_SHAPE = 2, TENSOR_CONTENT = 4, TENSOR_FLOAT_VAL = 5, TENSOR_INT_VAL = 7,
                   TENSOR_INT64_VAL = 10;

// The value an AttrValue holds: the field of its oneof written last (0 for none), and that
// value: `body` for a length-delimited one (a string, list, shape, tensor, placeholder or
// function), `scalar` for an integer, flag or type, `f` for a float.
struct AttrValueRead {
    uint64_t holds = 0;
    std::string_view body;
    uint64_t scalar = 0;
    float f = 0.0f;
};

inline AttrValueRead read_attr_value(std::string_view bytes) {
    AttrValueRead a;
    wire::Fields f(bytes);
    while (f.next()) {
        const uint64_t k = f.number();
        if (f.is(ATTR_S, wire::LENGTH) || f.is(ATTR_LIST, wire::LENGTH) || f.is(ATTR_SHAPE, wire::LENGTH) ||
            f.is(ATTR_TENSOR, wire::LENGTH) || f.is(ATTR_PLACEHOLDER, wire::LENGTH) || f.is(ATTR_FUNC, wire::LENGTH)) {
            a.body = f.bytes();
        } else if (f.is(ATTR_I, wire::VARINT) || f.is(ATTR_B, wire::VARINT) || f.is(ATTR_TYPE, wire::VARINT)) {
            a.scalar = f.varint();
        } else if (f.is(ATTR_F, wire::FIXED32)) {
            a.f = f.fixed32();
        } else {
            f.skip();
            continue;
        }
        a.holds = k;
    }
    return a;
}

}  // namespace npu::graphdef_rewrite
